// SPDX-License-Identifier: MIT
#pragma once

#include "checkkinds.h"

#include <QByteArray>
#include <QString>

// One line of a batch: {"check": a kind's word, and the members that kind's row of
// kCheckKinds reads}. False with a reason (never the line's text) when it cannot be run.
bool ParseBatchLine(const QByteArray& line, CheckRequest* request, QString* reason);

// What a result records of its line's content, so that a resumed run can tell a line it
// has done from a changed one at the same number: 16 hex digits of the SHA-256 of the
// line as read, without its line break and surrounding blanks.
QString LineHash(const QByteArray& line);
