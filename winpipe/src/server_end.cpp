// The server end of a pipe: CreateNamedPipeA, and taking the one client.
//
// The server end is a listening socket bound to the pipe's socket file. A
// lock file beside it, held for the server end's whole life, tells a live
// server from the socket file of one that died: whoever takes the lock may
// replace the file. The backlog of 0 lets one client connect; once that
// client is accepted, a connection of the server's own fills the backlog
// again, so that later clients find the one instance busy, as on the
// platform.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

// Room for waiting clients while our own client end connects past clients
// of other users that fill the backlog.
constexpr int openedBacklog = 64;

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
        if (::fstat(lock.get(), &held) != 0 || ::fstatat(dir, files.lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino)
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
// replaced. The socket's mode is set here, whatever the umask left; the
// directory's keeps other users out.
DWORD bindName(int listener, const PipeFiles& files)
{
    sockaddr_un address;
    socklen_t size = socketAddress(files.socket, address);
    int rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    if (rc != 0 && errno == EADDRINUSE) {
        if (::unlinkat(files.directory.get(), files.socketName.c_str(), 0) != 0)
            return win32FromErrno(errno);
        rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    }
    if (rc != 0 || ::fchmodat(files.directory.get(), files.socketName.c_str(), 0600, 0) != 0)
        return win32FromErrno(errno);
    return ERROR_SUCCESS;
}

// Gives up the name: its socket file first, so that new clients find no
// pipe, then the lock.
void releaseName(const PipeFiles& files, Fd& lock, bool bound)
{
    if (bound)
        ::unlinkat(files.directory.get(), files.socketName.c_str(), 0);
    ::unlinkat(files.directory.get(), files.lockName.c_str(), 0);
    lock.reset();
}

}  // namespace

Pipe::Pipe(Fd listener, Fd lock, PipeFiles files, bool canRead, bool canWrite, bool overlapped)
    : listener_(std::move(listener)), lock_(std::move(lock)), files_(std::move(files)), canRead_(canRead),
      canWrite_(canWrite), overlapped_(overlapped)
{
}

Pipe::~Pipe()
{
    close();
}

int Pipe::connectedSocket(DWORD& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        error = ERROR_INVALID_HANDLE;
        return -1;
    }
    if (!connection_) {
        error = listener_ ? acceptClient() : ERROR_INVALID_HANDLE;
        if (error != ERROR_SUCCESS)
            return -1;
    }
    return connection_.get();
}

DWORD Pipe::acceptClient()
{
    // The socket that will fill the backlog is made first: if it cannot be,
    // the client stays in the backlog, where it keeps out any other.
    Fd filler(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!filler)
        return win32FromErrno(errno);
    for (;;) {
        Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? ERROR_PIPE_LISTENING : win32FromErrno(errno);
        }
        // A client of another user (one allowed past the directory's
        // permissions) is turned away: closing its socket ends its side.
        if (!peerIsOurUser(client.get()))
            continue;
        connection_ = std::move(client);
        break;
    }
    // One waiting client again, so that the filler below makes the instance
    // busy; the others waiting now get closed pipes.
    if (backlogOpened_) {
        backlogOpened_ = false;
        if (::listen(listener_.get(), 0) != 0) {
            DWORD error = win32FromErrno(errno);
            listener_.reset();
            ::unlinkat(files_.directory.get(), files_.socketName.c_str(), 0);
            return error;
        }
    }

    sockaddr_un address;
    socklen_t size = socketAddress(files_.socket, address);
    while (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            // No second client may ever come in: the pipe stops listening.
            DWORD error = win32FromErrno(errno);
            listener_.reset();
            ::unlinkat(files_.directory.get(), files_.socketName.c_str(), 0);
            return error;
        }
        // Another client came in after ours: the instance is taken, so it
        // gets a closed pipe.
        Fd late(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    backlogFiller_ = std::move(filler);
    return ERROR_SUCCESS;
}

bool Pipe::serves(const struct stat& socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat served;
    return !closed_ && listener_ &&
           ::fstatat(files_.directory.get(), files_.socketName.c_str(), &served, AT_SYMLINK_NOFOLLOW) == 0 &&
           served.st_dev == socket.st_dev && served.st_ino == socket.st_ino;
}

bool Pipe::openBacklog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || connection_ || !listener_ || ::listen(listener_.get(), openedBacklog) != 0)
        return false;
    backlogOpened_ = true;
    return true;
}

void Pipe::takeWaitingClient()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_ && !connection_ && listener_)
        acceptClient();
    // No client of ours came: one waiting client again.
    if (backlogOpened_ && listener_) {
        backlogOpened_ = false;
        ::listen(listener_.get(), 0);
    }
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
    if (closed_)
        return;
    closed_ = true;
    // A call still running on another thread may be using the connected
    // socket: end the connection now, so that the other end sees the pipe
    // closed, and leave closing the descriptor to the pipe's last owner, so
    // that its number is not reused under that call.
    if (connection_)
        ::shutdown(connection_.get(), SHUT_RDWR);
    backlogFiller_.reset();
    listener_.reset();
    if (lock_)
        releaseName(files_, lock_, true);
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD /*nOutBufferSize*/, DWORD /*nInBufferSize*/, DWORD /*nDefaultTimeOut*/,
                        LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/)
{
    PipeFiles files;
    if (DWORD error = pipeFiles(lpName, true, files)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }

    // This layer gives message pipes with one instance, read in message
    // mode and waiting; other kinds are refused rather than half served.
    DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    bool message = (dwPipeMode & PIPE_TYPE_MESSAGE) && (dwPipeMode & PIPE_READMODE_MESSAGE);
    if (access == 0 || !message || nMaxInstances != 1) {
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
    error = bindName(listener.get(), files);
    if (error == ERROR_SUCCESS && ::listen(listener.get(), 0) != 0)
        error = win32FromErrno(errno);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        releaseName(files, lock, true);
        return INVALID_HANDLE_VALUE;
    }

    bool canRead = access & PIPE_ACCESS_INBOUND;
    bool canWrite = access & PIPE_ACCESS_OUTBOUND;
    return addHandle(std::make_shared<Pipe>(std::move(listener), std::move(lock), std::move(files), canRead,
                                            canWrite, (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}
