// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Member name of the host's request text read as a JSON object: its text, empty when
// missing or not a string; an unparsable request text reads as an object without
// members. Non-ASCII URLs are taken as the UTF-8 the JSON text is.
QString RequestMember(const QString& requestText, const QString& name);
