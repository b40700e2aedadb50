// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// What the tools ask of a file before they trust it, on POSIX and Windows.
namespace FileCompat {

enum class Kind
{
    Missing,
    Regular,
    Pipe, // a FIFO or an anonymous pipe (process substitution, standard input from a pipe)
    Other // a directory, a device, a socket
};

// The kind of the file at path (links followed) or behind an open descriptor.
Kind KindOfPath(const QString& path);
Kind KindOfHandle(int fd);

// Whether two open descriptors are the same file (hard links included).
bool SameFile(int fdA, int fdB);

// Whether the file or folder at path may be written by its group or by others (mode
// bits 022). Platforms without POSIX modes: false.
bool WritableByOthers(const QString& path);

} // namespace FileCompat
