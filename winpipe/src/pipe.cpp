// A pipe end: its connection, its reads and writes of whole messages, and
// its ending.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

// Room for waiting clients while our own client end connects past clients
// of other users that fill the backlog.
constexpr int openedBacklog = 64;

// Waits until fd is ready for events; the other end closing wakes it too.
void waitFor(int fd, short events)
{
    pollfd ready{fd, events, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool peerRunsAs(int fd, uid_t user)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == user;
}

// ---- Receiving

ReceiveBuffer::~ReceiveBuffer()
{
    if (mapping_)
        ::munmap(mapping_, mappingSize_);
}

bool ReceiveBuffer::reserve()
{
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = (restOffset + largestMessage + page - 1) / page * page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    mapping_ = mapping;
    mappingSize_ = size;
    rest_ = static_cast<unsigned char*>(mapping) + restOffset;
    return true;
}

// Inline, as Pipe::readNow is: a read is one function from Pipe::read to the
// kernel, which costs less on the way back from each system call.
inline ssize_t ReceiveBuffer::receive(int fd, unsigned char* data, std::size_t size)
{
    // A message longer than a pipe carries, which no WriteFile sends, is
    // cut to that length either way. A buffer that takes the largest
    // message needs no rest.
    size = std::min(size, largestMessage);
    if (size < largestMessage && !rest_ && !reserve()) {
        errno = ENOMEM;
        return -1;
    }
    unsigned char marker;
    iovec parts[3] = {{&marker, 1}, {data, size}, {rest_, largestMessage - size}};
    msghdr received{};
    received.msg_iov = parts;
    received.msg_iovlen = size < largestMessage ? 3 : 2;
    ssize_t length;
    do
        length = ::recvmsg(fd, &received, MSG_DONTWAIT);
    while (length < 0 && errno == EINTR);
    return length;
}

// ---- The pipe end

Pipe::Pipe(Fd listener, Fd lock, PipeFiles files, bool messageType, bool canRead, bool canWrite, bool overlapped)
    : listener_(std::move(listener)), lock_(std::move(lock)), files_(std::move(files)), server_(true),
      canRead_(canRead), canWrite_(canWrite), overlapped_(overlapped), messageType_(messageType),
      messageMode_(messageType)
{
}

Pipe::Pipe(Fd connection, bool messageType, bool canRead, bool canWrite, bool overlapped)
    : connection_(std::move(connection)), connected_(connection_.get()), server_(false), canRead_(canRead),
      canWrite_(canWrite), overlapped_(overlapped), messageType_(messageType), messageMode_(false)
{
}

bool Pipe::peerGone()
{
    int fd = connected_.load(std::memory_order_acquire);
    if (server_ || fd < 0)
        return false;
    pollfd hangUp{fd, POLLRDHUP, 0};
    return ::poll(&hangUp, 1, 0) == 1 && (hangUp.revents & (POLLRDHUP | POLLHUP));
}

Pipe::~Pipe()
{
    close();
}

int Pipe::connectedSocket(DWORD& error)
{
    int fd = connected_.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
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

int Pipe::socketFor(bool allowed, DWORD& error)
{
    int fd = connectedSocket(error);
    if (fd >= 0 && !allowed) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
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
        if (!peerRunsAs(client.get(), files_.user))
            continue;
        connection_ = std::move(client);
        break;
    }
    // One waiting client again, so that the filler below makes the instance
    // busy; the others waiting now get closed pipes.
    if (backlogOpened_) {
        backlogOpened_ = false;
        if (::listen(listener_.get(), 0) != 0)
            return stopListening(errno);
    }

    sockaddr_un address;
    socklen_t size = socketAddress(files_.socket, address);
    while (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return stopListening(errno);
        // Another client came in after ours: the instance is taken, so it
        // gets a closed pipe.
        Fd late(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    backlogFiller_ = std::move(filler);
    connected_.store(connection_.get(), std::memory_order_release);
    return ERROR_SUCCESS;
}

DWORD Pipe::stopListening(int err)
{
    listener_.reset();
    ::unlinkat(files_.directory.get(), files_.socketName.c_str(), 0);
    return win32FromErrno(err);
}

inline DWORD Pipe::readNow(int fd, unsigned char* data, std::size_t size, std::size_t& bytes)
{
    bool message = messageMode();
    // In byte mode a read goes on into the messages that wait behind the
    // current one, until its buffer is full or none waits; an empty message
    // adds nothing to it, but is read.
    bool took = false;
    for (;;) {
        if (next_ < end_) {
            // The rest of a message that did not fit the last read.
            std::size_t n = std::min(size - bytes, end_ - next_);
            if (n != 0)  // data may be null for a read of no bytes
                std::memcpy(data + bytes, message_.rest() + next_, n);
            next_ += n;
            bytes += n;
            if (message)
                return next_ < end_ ? ERROR_MORE_DATA : ERROR_SUCCESS;
            if (bytes == size)
                return ERROR_SUCCESS;
        }
        ssize_t length = message_.receive(fd, data + bytes, size - bytes);
        took = took || bytes != 0;
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return took ? ERROR_SUCCESS : win32FromErrno(errno, Direction::reading);
            return took ? ERROR_SUCCESS : ERROR_IO_PENDING;
        }
        // No message, not even its marker: the other end is gone.
        if (length == 0)
            return took ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
        std::size_t got = static_cast<std::size_t>(length) - 1;  // after the marker
        std::size_t placed = std::min(got, size - bytes);
        bytes += placed;
        next_ = 0;
        end_ = got - placed;
        if (message)
            return end_ != 0 ? ERROR_MORE_DATA : ERROR_SUCCESS;
        if (bytes == size)
            return ERROR_SUCCESS;
        took = true;  // an empty message too is read
    }
}

DWORD Pipe::read(void* data, std::size_t size, std::size_t& bytes, bool wait)
{
    bytes = 0;
    DWORD error = ERROR_SUCCESS;
    int fd = socketFor(canRead_, error);
    if (fd < 0)
        return error;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(readMutex_);
            error = readNow(fd, static_cast<unsigned char*>(data), size, bytes);
        }
        if (error != ERROR_IO_PENDING || !wait)
            return error;
        waitFor(fd, POLLIN);
    }
}

// ---- Sending

DWORD Pipe::write(const void* data, std::size_t size, bool wait)
{
    DWORD error = ERROR_SUCCESS;
    int fd = socketFor(canWrite_, error);
    if (fd < 0)
        return error;
    if (size > largestMessage)
        return ERROR_NO_SYSTEM_RESOURCES;

    // A short message goes as one copy with its marker, which is cheaper
    // than the kernel's taking two pieces of memory.
    unsigned char copy[copiedMessage + 1];
    bool copied = size <= copiedMessage;
    if (copied) {
        copy[0] = messageMarker;
        if (size != 0)
            std::memcpy(copy + 1, data, size);
    }
    unsigned char marker = messageMarker;
    iovec parts[2] = {{&marker, 1}, {const_cast<void*>(data), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        ssize_t sent = copied ? ::send(fd, copy, size + 1, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return ERROR_SUCCESS;  // a message goes whole or not at all
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return win32FromErrno(errno, Direction::writing);
        // The other end's queue is full: the message waits for room.
        if (!wait)
            return ERROR_IO_PENDING;
        waitFor(fd, POLLOUT);
    }
}

// ---- Our own client past clients of other users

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

// ---- Owning and ending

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
    closed_.store(true, std::memory_order_release);
    // A call still running on another thread may be using the connected
    // socket: end the connection now, so that the other end sees the pipe
    // closed and a wait on it wakes, and leave closing the descriptor to the
    // pipe's last owner, so that its number is not reused under that call.
    if (connection_)
        ::shutdown(connection_.get(), SHUT_RDWR);
    backlogFiller_.reset();
    listener_.reset();
    if (lock_)
        releaseName(files_, lock_, true);
}

}  // namespace winpipe::detail
