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

// The lock file is made and checked in the held pipe directory; its mode is
// set here whatever the umask left, so that the user can open it again
// after a server that died.
Fd lockName(const PipeFiles& files, DWORD& error)
{
    int dir = files.directory.get();
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        Fd lock(::openat(dir, files.lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) {
            error = win32FromErrno(errno);
            return {};
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : win32FromErrno(errno);
            return {};
        }
        struct stat held, named;
        if (::fstat(lock.get(), &held) != 0 ||
            ::fstatat(dir, files.lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            continue;
        if ((held.st_mode & 07777) != 0600 && ::fchmod(lock.get(), 0600) != 0) {
            error = win32FromErrno(errno);
            return {};
        }
        return lock;
    }
    error = ERROR_PIPE_BUSY;
    return {};
}

// Binds the listener to the pipe's socket file in the held directory. The
// lock is ours, so a socket file there is of a server that died: it is
// replaced. The socket's mode is set here, whatever the umask left (the
// directory's keeps other users out); a byte-type pipe's also marks its type.
DWORD bindName(int listener, const PipeFiles& files, mode_t mode)
{
    sockaddr_un address;
    socklen_t size = socketAddress(files.socket, address);
    int rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    if (rc != 0 && errno == EADDRINUSE) {
        if (::unlinkat(files.directory.get(), files.socketName.c_str(), 0) != 0)
            return win32FromErrno(errno);
        rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    }
    if (rc != 0 || ::fchmodat(files.directory.get(), files.socketName.c_str(), mode, 0) != 0)
        return win32FromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace

// Gives up the name: its socket file first, so that new clients find no
// pipe, then the lock.
void releaseName(const PipeFiles& files, Fd& lock, bool bound)
{
    if (bound)
        ::unlinkat(files.directory.get(), files.socketName.c_str(), 0);
    ::unlinkat(files.directory.get(), files.lockName.c_str(), 0);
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
    Fd lock = lockName(files, error);
    if (!lock) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        SetLastError(win32FromErrno(errno));
        releaseName(files, lock, false);
        return INVALID_HANDLE_VALUE;
    }
    error = bindName(listener.get(), files, messageType ? 0600 : byteTypeMode);
    if (error == ERROR_SUCCESS && ::listen(listener.get(), 0) != 0)
        error = win32FromErrno(errno);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        releaseName(files, lock, true);
        return INVALID_HANDLE_VALUE;
    }

    bool canRead = access & PIPE_ACCESS_INBOUND;
    bool canWrite = access & PIPE_ACCESS_OUTBOUND;
    return addHandle(std::make_shared<Pipe>(std::move(listener), std::move(lock), std::move(files), messageType,
                                            canRead, canWrite, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}
