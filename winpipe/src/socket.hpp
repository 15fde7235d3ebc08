// The kernel's message sockets as the layer uses them: every socket is an
// AF_UNIX SOCK_SEQPACKET socket, non-blocking and closed on exec; calls
// that a signal interrupts are made again.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <functional>
#include <string>

#include <winpipe/win32.hpp>

#include "fd.hpp"

namespace winpipe::detail {

// Makes a system call again for as long as a signal interrupts it.
template <typename Call>
auto retryInterrupted(Call call) -> decltype(call())
{
    decltype(call()) result;
    do
        result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

DWORD makeSocket(Fd& socket);
DWORD makeSocketPair(Fd& one, Fd& other);

// The socket address of a socket file's path; the path must fit.
socklen_t socketAddress(const std::string& path, sockaddr_un& address);

// Connects a socket to the one listening at path: ERROR_SUCCESS, or the
// errno (EAGAIN when its backlog is full), which the caller turns into the
// error that fits where it is.
int connectTo(int socket, const std::string& path);

// True when the process at the other end of a connected socket runs as user.
bool peerRunsAs(int socket, uid_t user);

// True when two stat results describe one file.
inline bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the other end of a connected socket has closed or shut it.
bool peerClosed(int socket);

// Waits until fd is ready for events; the other end closing wakes it too.
void waitFor(int fd, short events);

// Whether the other end of a connected socket has taken all that this end
// sent: ERROR_SUCCESS once it has, also when it closed after; ERROR_IO_PENDING
// while it has not; ERROR_BROKEN_PIPE when it closed with some of it unread.
// An end that closes with records unread resets the connection, which the
// kernel tells once, to the first call that meets it: `reset` says whether
// one did, and is set when this one does; the caller keeps it for all of
// them.
DWORD sentTaken(int socket, bool& reset);

// Waits until `taken` (sentTaken, as the caller makes it) says more than
// ERROR_IO_PENDING: each record the other end takes wakes the wait once.
DWORD waitUntilTaken(int socket, const std::function<DWORD()>& taken);

}  // namespace winpipe::detail
