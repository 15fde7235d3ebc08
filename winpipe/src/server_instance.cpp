// A server end's instance: the name's lock, its listener, and its client.
#include "server_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kernel_error.hpp"
#include "socket.hpp"

namespace winpipe::detail {
namespace {

// A server that closes removes its lock file, so the file taken may have
// gone meanwhile, which makes the lock worthless: then it is taken again.
// That happens once for each server that ends in between, so a few tries do.
constexpr int lockAttempts = 16;

// The most clients of other users one call turns away. Each costs an
// accept and a close; past this many, the call leaves the rest to the next,
// so that clients that keep connecting cannot keep a call busy.
constexpr int turnAwayLimit = 16;

flock wholeFile(short type)
{
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The name's lock, made and checked in the held directory; its mode is
// set here whatever the umask left, so that the user can open it again
// after a server that died. An open file description's lock, which the
// file's other descriptors leave alone and a client can look at.
DWORD lockName(const PipeFiles& files, Fd& lock)
{
    int dir = files.directory.get();
    for (int attempt = 0; attempt < lockAttempts; ++attempt) {
        lock = Fd(::openat(dir, files.lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock)
            return files.stepError(errno);
        flock exclusive = wholeFile(F_WRLCK);
        if (::fcntl(lock.get(), F_OFD_SETLK, &exclusive) != 0)
            return errno == EAGAIN || errno == EACCES ? ERROR_PIPE_BUSY : win32FromErrno(errno);
        struct stat held, named;
        if (::fstat(lock.get(), &held) != 0 ||
            ::fstatat(dir, files.lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named))
            continue;
        if ((held.st_mode & 07777) != 0600 && ::fchmod(lock.get(), 0600) != 0)
            return files.stepError(errno);
        return ERROR_SUCCESS;
    }
    return ERROR_PIPE_BUSY;
}

// Binds the listener to the name's socket file. The lock is ours, so a
// socket file there is of a server that died: it is replaced. The socket's
// mode is set here, before it listens, whatever the umask left (the
// directory's keeps other users out), and tells clients the pipe's kind.
DWORD bindName(int listener, const PipeFiles& files, mode_t mode)
{
    sockaddr_un address;
    socklen_t size = socketAddress(files.socketPath, address);
    int rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    if (rc != 0 && errno == EADDRINUSE) {
        if (::unlinkat(files.directory.get(), files.socketName.c_str(), 0) != 0)
            return files.stepError(errno);
        rc = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), size);
    }
    if (rc != 0 || ::fchmodat(files.directory.get(), files.socketName.c_str(), mode, 0) != 0)
        return files.stepError(errno);
    return ERROR_SUCCESS;
}

// The instances of this process, for a client end of this process to find
// the one it opens.
std::mutex registryMutex;
std::vector<ServerInstance*> registry;

}  // namespace

bool isServed(const PipeFiles& files)
{
    Fd lock(::openat(files.directory.get(), files.lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    flock probe = wholeFile(F_WRLCK);
    return lock && ::fcntl(lock.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

DWORD ServerInstance::create(PipeFiles files, const PipeKind& kind, std::unique_ptr<ServerInstance>& instance)
{
    Fd lock;
    if (DWORD error = lockName(files, lock))
        return error;
    Fd listener;
    DWORD error = makeSocket(listener);
    if (error == ERROR_SUCCESS)
        error = bindName(listener.get(), files, kind.fileMode());
    if (error == ERROR_SUCCESS && ::listen(listener.get(), 0) != 0)
        error = win32FromErrno(errno);
    if (error != ERROR_SUCCESS) {
        // Nobody else may have bound the file while we held the lock.
        if (listener)
            ::unlinkat(files.directory.get(), files.socketName.c_str(), 0);
        ::unlinkat(files.directory.get(), files.lockName.c_str(), 0);
        return error;
    }
    instance.reset(new ServerInstance(std::move(files), kind, std::move(lock), std::move(listener)));
    std::lock_guard<std::mutex> guard(registryMutex);
    registry.push_back(instance.get());
    return ERROR_SUCCESS;
}

ServerInstance::ServerInstance(PipeFiles files, const PipeKind& kind, Fd lock, Fd listener)
    : files_(std::move(files)), kind_(kind), lock_(std::move(lock)), listener_(std::move(listener))
{
}

ServerInstance::~ServerInstance()
{
    close();
}

DWORD ServerInstance::acceptOurs(Fd& client)
{
    for (int turnedAway = 0; turnedAway < turnAwayLimit;) {
        Fd waiting(retryInterrupted(
            [&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
        if (!waiting) {
            if (errno == ECONNABORTED)
                continue;
            return errno == EAGAIN ? ERROR_PIPE_LISTENING : win32FromErrno(errno);
        }
        // Closing a client of another user ends its side.
        if (!peerRunsAs(waiting.get(), files_.user)) {
            ++turnedAway;
            continue;
        }
        client = std::move(waiting);
        return ERROR_SUCCESS;
    }
    return ERROR_PIPE_LISTENING;
}

void ServerInstance::stopListening()
{
    listening_ = false;
    // A listener shut for reading refuses every connect from now on; the
    // clients that wait in it are ended, at most the one it has room for
    // and those that came in while this began. Its file stays for as long
    // as the instance lives, so that clients find the pipe busy.
    ::shutdown(listener_.get(), SHUT_RD);
    for (;;) {
        Fd late(retryInterrupted([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!late && errno != ECONNABORTED)
            break;
    }
}

DWORD ServerInstance::takeClient(Fd& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (waiting_) {
        client = std::move(waiting_);
        return ERROR_SUCCESS;
    }
    if (!listening_)
        return ERROR_PIPE_BUSY;
    DWORD error = acceptOurs(client);
    if (error == ERROR_SUCCESS)
        stopListening();
    return error;
}

DWORD ServerInstance::connectHere(Fd& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !listening_)
        return ERROR_PIPE_BUSY;
    // A client of our user that came first through the socket file has the
    // instance; the clients of other users before it are turned away.
    Fd first;
    DWORD error = acceptOurs(first);
    if (error == ERROR_SUCCESS) {
        waiting_ = std::move(first);
        stopListening();
        return ERROR_PIPE_BUSY;
    }
    Fd ours;
    if ((error = makeSocketPair(ours, client)) != ERROR_SUCCESS)
        return error;
    waiting_ = std::move(ours);
    stopListening();
    return ERROR_SUCCESS;
}

DWORD ServerInstance::connectToOurs(uid_t user, const std::string& socketName, bool read, bool write, Fd& client,
                                    PipeKind& kind)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    for (ServerInstance* instance : registry)
        if (instance->files_.user == user && instance->files_.socketName == socketName) {
            kind = instance->kind_;
            return kind.allows(read, write) ? instance->connectHere(client) : ERROR_ACCESS_DENIED;
        }
    return ERROR_FILE_NOT_FOUND;
}

void ServerInstance::close()
{
    // Out of the registry first, so that no client end of this process
    // finds the instance any more.
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    listener_.reset();
    waiting_.reset();
    ::unlinkat(files_.directory.get(), files_.socketName.c_str(), 0);
    ::unlinkat(files_.directory.get(), files_.lockName.c_str(), 0);
    lock_.reset();
}

}  // namespace winpipe::detail
