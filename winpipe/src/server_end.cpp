// The server end of a pipe: CreateNamedPipeA and its name's lock.
//
// The server end is a listening socket bound to the pipe's socket file. A
// lock file beside it, held for the server end's whole life, tells a live
// server from the socket file of one that died: whoever takes the lock may
// replace the file. The backlog of 0 lets one client connect; once that
// client is accepted, a connection of the server's own fills the backlog
// again, so that later clients find the one instance busy, as on the
// platform (Pipe::acceptClient).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

// A server that closes removes its lock file, so the file taken may have
// gone meanwhile, which makes the lock worthless: then it is taken again.
// That happens once for each server that ends in between, so a few tries do.
constexpr int lockAttempts = 16;

Fd lockName(const std::string& path, DWORD& error)
{
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) {
            error = win32FromErrno(errno);
            return {};
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : win32FromErrno(errno);
            return {};
        }
        struct stat held, named;
        if (::fstat(lock.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return lock;
    }
    error = ERROR_PIPE_BUSY;
    return {};
}

}  // namespace

// Gives up the name: its socket file first, so that new clients find no
// pipe, then the lock.
void releaseName(const PipeFiles& files, Fd& lock)
{
    ::unlink(files.socket.c_str());
    ::unlink(files.lock.c_str());
    lock.reset();
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD /*nOutBufferSize*/, DWORD /*nInBufferSize*/, DWORD /*nDefaultTimeOut*/,
                        LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/)
{
    // No name, and the pipes' root, which is no pipe, as the platform
    // gives them.
    if (lpName == nullptr || isPipeRoot(lpName)) {
        SetLastError(lpName ? ERROR_INVALID_HANDLE : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    PipeFiles files;
    if (DWORD error = pipeFiles(lpName, true, files)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    // This layer gives pipes with one instance, waiting: of message type
    // read in message mode, or of byte type read in byte mode; other kinds
    // are refused rather than half served. A byte-type pipe here keeps the
    // writes apart as messages, which its byte-mode reads do not show.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    bool messageType = dwPipeMode & PIPE_TYPE_MESSAGE;
    bool messageMode = dwPipeMode & PIPE_READMODE_MESSAGE;
    if (access == 0 || messageType != messageMode || (dwPipeMode & PIPE_NOWAIT) || nMaxInstances != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    DWORD error = ERROR_SUCCESS;
    Fd lock = lockName(files.lock, error);
    if (!lock) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The lock is ours, so a socket file there is of a server that died.
    ::unlink(files.socket.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    socklen_t size = socketAddress(files.socket, address);
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        (!messageType && ::chmod(files.socket.c_str(), byteTypeMode) != 0) || ::listen(listener.get(), 0) != 0) {
        SetLastError(win32FromErrno(errno));
        releaseName(files, lock);
        return INVALID_HANDLE_VALUE;
    }

    bool canRead = access & PIPE_ACCESS_INBOUND;
    bool canWrite = access & PIPE_ACCESS_OUTBOUND;
    return addHandle(std::make_shared<Pipe>(std::move(listener), std::move(lock), std::move(files), messageType,
                                            canRead, canWrite, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}
