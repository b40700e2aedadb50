// SPDX-License-Identifier: MIT
#pragma once

#include "qkxlogfile.h"

#include <QString>

// Writes one line through the log sink, wrapped as "<source file>, line:<line>, <text>".
// VAV_LOG expands at the call site so file and line name the logging statement; both
// ask for the sink anew each time and build no text when there is none.
#define VAV_LOG_AT(file, line, level, text)                                                    \
    do {                                                                                       \
        if (QKXLogFile* vavLogSink_ = QKXLogFile::GetInstance())                               \
            vavLogSink_->WriteLogCString(QStringLiteral("%1, line:%2, %3")                     \
                                             .arg(QString::fromUtf8(file),                     \
                                                  QString::number(line), (text)),              \
                                         (level));                                             \
    } while (0)

#define VAV_LOG(level, text) VAV_LOG_AT(__FILE__, __LINE__, level, text)
