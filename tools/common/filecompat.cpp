// SPDX-License-Identifier: MIT
#include "filecompat.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {

// The type is a value within the S_IFMT bits, not a flag of its own, so the mode is masked and
// compared for equality: 0100644 masks to 0100000, a regular file. Missing does not come from
// here; the callers return it when stat fails.
FileCompat::Kind KindOfMode(unsigned mode)
{
    if ((mode & S_IFMT) == S_IFREG)
        return FileCompat::Kind::Regular;
#ifdef _WIN32
    if ((mode & S_IFMT) == _S_IFIFO)
        return FileCompat::Kind::Pipe;
#else
    if (S_ISFIFO(mode))
        return FileCompat::Kind::Pipe;
#endif
    return FileCompat::Kind::Other;
}

} // namespace

namespace FileCompat {

Kind KindOfPath(const QString& path)
{
#ifdef _WIN32
    struct _stat64 info;
    // Kept in a named variable so that the pointer from utf16() stays valid during the call.
    const QString native = QDir::toNativeSeparators(path);
    if (_wstat64(reinterpret_cast<const wchar_t*>(native.utf16()), &info) != 0)
        return Kind::Missing;
#else
    struct stat info;
    // A stat that fails for another reason, such as a folder that may not be searched, also gives
    // Missing.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return Kind::Missing;
#endif
    return KindOfMode(unsigned(info.st_mode));
}

Kind KindOfHandle(int fd)
{
#ifdef _WIN32
    struct _stat64 info;
    // This asks about the open file itself, so a rename after opening changes nothing. A closed
    // descriptor gives Missing.
    if (_fstat64(fd, &info) != 0)
        return Kind::Missing;
#else
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return Kind::Missing;
#endif
    return KindOfMode(unsigned(info.st_mode));
}

bool SameFile(int fdA, int fdB)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    const HANDLE handleA = reinterpret_cast<HANDLE>(_get_osfhandle(fdA));
    const HANDLE handleB = reinterpret_cast<HANDLE>(_get_osfhandle(fdB));
    return GetFileInformationByHandle(handleA, &a) && GetFileInformationByHandle(handleB, &b)
           && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh
           && a.nFileIndexLow == b.nFileIndexLow;
#else
    struct stat a;
    struct stat b;
    // Inode numbers are unique within one device, so the device must match too.
    return ::fstat(fdA, &a) == 0 && ::fstat(fdB, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

bool WritableByOthers(const QString& path)
{
#ifdef _WIN32
    Q_UNUSED(path);
    return false;
#else
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
#endif
}

} // namespace FileCompat
