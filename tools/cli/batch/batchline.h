// SPDX-License-Identifier: MIT
#pragma once

#include "checkkinds.h"

#include <QByteArray>
#include <QString>

struct BatchInputLine;

// One line of a batch: {"check": a kind's word, and the members that kind's row of
// kCheckKinds reads}. False with a reason (never the line's text) when it cannot be run.
bool ParseBatchLine(const QByteArray& line, CheckRequest* request, QString* reason);

// What a result records of its line's content, so that a resumed run can tell a line it
// has done from a changed one at the same number: 16 hex digits of the SHA-256 of the
// line as read, without its line break and surrounding blanks.
QString LineHash(const QByteArray& line);

// A line with a check to run, as the stages of a batch hand it on.
struct BatchJob
{
    int line = 0;
    QString hash; // LineHash of the line
    CheckRequest request;
};

// How a job ended: its last result and the attempts it took.
struct BatchOutcome
{
    CheckResult result;
    int attempts = 0;
    bool stopped = false; // not sent again because the batch stopped: no result is written
};

enum class LineRead
{
    Blank, // nothing but blanks: no line of the batch
    Bad, // *reason says why it cannot run
    Job, // *job is set
};
// An input line as a job: ParseBatchLine, and refused when too long to keep or with a
// request the library would refuse unsent (a lane need not hold it meanwhile).
LineRead ReadJob(const BatchInputLine& line, BatchJob* job, QString* reason);
