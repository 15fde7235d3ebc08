// The layer's socket calls.
#include "socket.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <cstddef>
#include <cstring>

#include "kernel_error.hpp"

namespace winpipe::detail {

namespace {
constexpr int socketType = SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC;
}

DWORD makeSocket(Fd& socket)
{
    socket = Fd(::socket(AF_UNIX, socketType, 0));
    return socket ? ERROR_SUCCESS : win32FromErrno(errno);
}

DWORD makeSocketPair(Fd& one, Fd& other)
{
    int fds[2];
    if (::socketpair(AF_UNIX, socketType, 0, fds) != 0)
        return win32FromErrno(errno);
    one = Fd(fds[0]);
    other = Fd(fds[1]);
    return ERROR_SUCCESS;
}

socklen_t socketAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

int connectTo(int socket, const std::string& path)
{
    sockaddr_un address;
    socklen_t size = socketAddress(path, address);
    // A connect that a signal interrupts goes on in the kernel: the next
    // call finds it done (EISCONN) or still going (EALREADY).
    if (retryInterrupted([&] { return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), size); }) == 0)
        return 0;
    return errno == EISCONN ? 0 : errno;
}

bool peerRunsAs(int socket, uid_t user)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == user;
}

bool peerClosed(int socket)
{
    pollfd hangUp{socket, POLLRDHUP, 0};
    return ::poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLRDHUP | POLLHUP));
}

DWORD sentTaken(int socket, bool& reset)
{
    // The kernel counts a record's memory until the other end takes it,
    // and while it wakes the waiting writer for the last one it still holds
    // one byte of the count: a woken writer may see that byte alone. An end
    // that closes drops what it did not take, which so looks taken, and
    // leaves the connection reset.
    int unread = 0;
    bool closed = peerClosed(socket);
    if (::ioctl(socket, SIOCOUTQ, &unread) == 0 && unread > 1)
        return closed ? ERROR_BROKEN_PIPE : ERROR_IO_PENDING;
    if (!closed)
        return ERROR_SUCCESS;
    int err = 0;
    socklen_t size = sizeof err;
    if (!reset && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == ECONNRESET)
        reset = true;
    return reset ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
}

DWORD waitUntilTaken(int socket, const std::function<DWORD()>& taken)
{
    // Edge-triggered, so that a socket with room to write, as it has here,
    // wakes the wait when a record is taken, not at once.
    Fd watch(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event wanted{};
    wanted.events = EPOLLOUT | EPOLLET | EPOLLRDHUP;
    if (!watch || ::epoll_ctl(watch.get(), EPOLL_CTL_ADD, socket, &wanted) != 0)
        return win32FromErrno(errno);
    for (;;) {
        DWORD result = taken();
        if (result != ERROR_IO_PENDING)
            return result;
        epoll_event ready;
        retryInterrupted([&] { return ::epoll_wait(watch.get(), &ready, 1, -1); });
    }
}

void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    retryInterrupted([&] { return ::poll(&ready, 1, -1); });
}

}  // namespace winpipe::detail
