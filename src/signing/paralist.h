// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QPair>
#include <QString>

// An ordered list of (key, value) request parameters. Insertion order is kept and a
// key may occur more than once; the network worker base turns it into a form body.
using ParaList = QList<QPair<QString, QString>>;
