// The server end of a pipe: CreateNamedPipeA, and taking the one client.
//
// The server end is a listening socket bound to the pipe's name in the
// abstract namespace, so the name goes away with the socket, also when the
// process dies. Its backlog of 0 lets one client connect; once that client is
// accepted, a connection of our own fills the backlog again, so that later
// clients find the one instance busy, as on the platform.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pipe.hpp"

namespace winpipe::detail {

Pipe::Pipe(Fd listener, const PipeAddress& address, bool canRead, bool canWrite, bool overlapped)
    : listener_(std::move(listener)), address_(address), canRead_(canRead), canWrite_(canWrite),
      overlapped_(overlapped)
{
}

int Pipe::connection(DWORD& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    if (!connection_ && !(listener_ && acceptClient(error))) {
        if (!listener_)
            error = ERROR_INVALID_HANDLE;
        return -1;
    }
    return connection_.get();
}

bool Pipe::acceptClient(DWORD& error)
{
    for (;;) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR)
                continue;
            error = errno == EAGAIN ? ERROR_PIPE_LISTENING : win32FromErrno(errno);
            return false;
        }
        // A client of another user is turned away; closing its socket ends
        // its side, and the pipe waits on for a client of ours.
        if (!peerIsOurUser(client.get()))
            continue;
        allowLargeMessages(client.get());
        connection_ = std::move(client);
        holdInstance();
        return true;
    }
}

bool Pipe::holdInstance()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd holder(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!holder)
            return false;
        const auto* addr = reinterpret_cast<const sockaddr*>(&address_.addr);
        if (::connect(holder.get(), addr, address_.size) == 0) {
            holder_ = std::move(holder);
            return true;
        }
        if (errno != EAGAIN)
            return false;
        // A second client came in before us: the instance is taken, so
        // that client gets nothing but a closed pipe.
        Fd late(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    return false;
}

bool Pipe::claim()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_)
        return false;
    claimed_ = true;
    return true;
}

void Pipe::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A WriteFile still running in another thread may be using the
    // connected socket: end the connection now, so that the other end sees
    // the pipe closed, and leave closing the descriptor to the pipe's last
    // owner, so that its number is not reused under that call.
    if (connection_)
        ::shutdown(connection_.get(), SHUT_RDWR);
    closed_ = true;
    holder_.reset();
    listener_.reset();
    rest_.reset();
    restBegin_ = restEnd_ = 0;
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD /*nOutBufferSize*/, DWORD /*nInBufferSize*/, DWORD /*nDefaultTimeOut*/,
                        LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/)
{
    // The errors the platform gives for names that name no pipe.
    PipeAddress address;
    switch (pipeAddress(lpName, longestPipeName, address)) {
    case NameKind::pipe: break;
    case NameKind::pipeRoot: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    case NameKind::device:
    case NameKind::file: SetLastError(ERROR_INVALID_NAME); return INVALID_HANDLE_VALUE;
    case NameKind::devicePath:
    case NameKind::empty: SetLastError(ERROR_PATH_NOT_FOUND); return INVALID_HANDLE_VALUE;
    case NameKind::tooLong: SetLastError(ERROR_FILENAME_EXCED_RANGE); return INVALID_HANDLE_VALUE;
    case NameKind::none: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }

    // This layer gives message pipes with one instance, read in message
    // mode and waiting; other kinds are refused rather than half served.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    bool message = (dwPipeMode & PIPE_TYPE_MESSAGE) && (dwPipeMode & PIPE_READMODE_MESSAGE);
    if (access == 0 || !message || nMaxInstances != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        SetLastError(win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    const auto* addr = reinterpret_cast<const sockaddr*>(&address.addr);
    if (::bind(listener.get(), addr, address.size) != 0) {
        SetLastError(errno == EADDRINUSE ? ERROR_PIPE_BUSY : win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (::listen(listener.get(), 0) != 0) {
        SetLastError(win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }

    bool canRead = access & PIPE_ACCESS_INBOUND;
    bool canWrite = access & PIPE_ACCESS_OUTBOUND;
    return addHandle(std::make_shared<Pipe>(std::move(listener), address, canRead, canWrite,
                                            (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}
