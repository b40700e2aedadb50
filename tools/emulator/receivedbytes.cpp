// SPDX-License-Identifier: MIT
#include "receivedbytes.h"

#ifdef __linux__
// The kernel's own tcp_info, which counts the bytes received; glibc's copy of the
// structure lacks that field.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#endif

qint64 ReceivedBytes(int fd)
{
#ifdef __linux__
    tcp_info info = {};
    socklen_t size = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)))
        return -1;
    return qint64(info.tcpi_bytes_received);
#else
    (void)fd;
    return -1;
#endif
}
