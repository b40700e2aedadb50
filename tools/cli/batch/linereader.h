// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class QFile;
class QString;

// One line of a batch file as the reader hands it on: its number, its bytes as read (line
// break included) and whether it was too long to keep.
struct BatchInputLine
{
    int number = 0;
    QByteArray text;
    bool tooLong = false;
};

// The first stage of a batch: reads its input on a thread of its own, a few lines ahead of
// the checks, bounded in lines and in bytes so that long lines read ahead take no more than
// one longest line. The dispatcher takes the lines from one thread.
class LineReader
{
public:
    // A line longer than this is reported and skipped, read past without being kept. It is
    // room for the longest request the library takes, with every character written as a
    // \uNNNN escape, and the line's other members.
    static const qint64 kMaxLineBytes;

    // Starts reading file, which is open already, with up to readAhead lines held.
    LineReader(std::shared_ptr<QFile> file, size_t readAhead);
    // Finish() unless called before.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    enum class Took
    {
        Line, // *line holds the next line
        Nothing, // no line came within the wait
        End, // the input ended (see ReadFailed) and every line was taken
    };
    Took Take(std::chrono::milliseconds wait, BatchInputLine* line);
    bool ReadFailed() const; // after End: the input could not be read to its end

    // No further line is taken; the reader stops at its next line.
    void Close();
    // Close(), then joins the reader, or leaves it behind when it may be blocked on a read
    // (a terminal, a pipe that never ends) that never returns.
    void Finish();

    struct Queue;

private:
    std::shared_ptr<Queue> queue; // outlives the run when the reader is left behind
    std::thread thread;
};

// Every line of the file at path as a run reads it; for the fuzz target of the reader.
std::vector<BatchInputLine> ReadBatchFileLines(const QString& path);
