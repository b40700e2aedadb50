// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <utility>
#include <vector>

// The results a batch already wrote to its results file: line number and line hash of
// each, so that a resumed run skips exactly the lines it has results for. A cut last line
// (a run killed while writing it) is cut off the file, so appending goes on from a whole
// line. Holds 16 bytes per result, not the results themselves.
class ResumeLog
{
public:
    // Reads path when it exists (a missing file is an empty log). False with a reason when
    // it cannot be read or repaired; lines that are no result of ours are left alone.
    bool Load(const QString& path, QString* error);

    bool Contains(int line, const QString& lineHash) const;
    int Size() const { return int(done.size()); }

private:
    std::vector<std::pair<int, quint64>> done; // sorted
};
