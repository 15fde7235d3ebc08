// The layer's socket calls.
#include "socket.hpp"

#include <poll.h>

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

void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    retryInterrupted([&] { return ::poll(&ready, 1, -1); });
}

}  // namespace winpipe::detail
