// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

class QFile;
class QLockFile;

// The results a batch already wrote to its results file: line number, line hash and
// result code of each (the last result for a line and hash counts), so that a resumed run
// skips exactly the lines it has results for and knows which of them failed. Holds 16
// bytes per result, not the results; a result line of any length is read in pieces.
//
// The file is this run's alone while the log lives (a lock file beside it, "FILE.lock").
// It must hold results of ours and nothing else; a cut last line (a run killed while
// writing it) is cut off, so appending goes on from a whole line.
class ResumeLog
{
public:
    ResumeLog();
    ~ResumeLog();

    // Locks path and reads it when it exists (a missing file is an empty log). input is the
    // batch's input, which must not be the same file. False with a reason when the file is
    // in use by another run, is the input, is not a regular file, holds what is no result
    // of ours, or cannot be read or repaired.
    bool Load(const QString& path, const QFile& input, QString* error);

    // Whether a result for the line with that hash is in the file, and its code.
    bool Find(int line, const QString& lineHash, int* code) const;
    int Size() const { return int(done.size()); }

    // The start of a result line as the batch writes it, which the reader looks for:
    // {"line":N,"hash":"H","code":C, and the rest of the result.
    static QByteArray LineStart(int line, const QString& lineHash, int code);

private:
    struct Entry
    {
        int line;
        int code;
        quint64 hash;
    };
    bool Read(QFile& file, const QString& path, QString* error);

    std::unique_ptr<QLockFile> lock;
    std::vector<Entry> done; // sorted by line and hash
};
