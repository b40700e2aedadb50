// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <memory>

class QKXLogFile;
struct CheckSettings;

// What the settings installed; uninstalls the log sink when it goes.
class LibrarySession
{
public:
    LibrarySession();
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    // Order matters: the log sink and the CA come first, then the hosts (which the first
    // check freezes), then the credentials (the legacy worker takes them when it is made).
    bool InstallLog(const QString& path, QString* error);
    bool Apply(const CheckSettings& settings, QString* error);

private:
    std::unique_ptr<QKXLogFile> logSink;
};

// True once the log sink installed by a LibrarySession failed to write a line.
bool LogWriteFailed();

// Trusts the certificates of a PEM file in addition to the system's roots (Qt's default
// SSL configuration becomes both lists); verification stays on.
bool TrustCaFile(const QString& path, QString* error);
