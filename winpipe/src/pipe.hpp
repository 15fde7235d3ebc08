// What the layer's calls share: owned descriptors, the pipe end behind a
// handle, the handle table, where a pipe name lives, and errno as a Win32
// error.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// The user's pipe directory, opened with O_PATH and held for as long as a
// pipe end or the next call may use it: the process's pipe ends share one
// descriptor, so that their socket paths through it are one path.
class HeldDirectory {
public:
    HeldDirectory() = default;
    explicit HeldDirectory(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
    int get() const { return fd_ ? fd_->get() : -1; }
    explicit operator bool() const { return fd_ && *fd_; }

private:
    std::shared_ptr<const Fd> fd_;
};

// The files of a pipe name in the user's pipe directory, which is held open
// so that every step is taken in that directory, whatever its path comes to
// name meanwhile: its socket and the lock that its server end holds for as
// long as it serves the name.
struct PipeFiles {
    HeldDirectory directory;
    uid_t user = 0;          // the user whose directory it is, and so the pipe's
    std::string socket;      // the socket's path through the held directory
    std::string socketName;  // the socket's and the lock's names in it
    std::string lockName;
};

// The files of a pipe name, in a directory of the user's own, which the
// server end makes if it is missing: ERROR_SUCCESS, or the Win32 error for a
// name that is no pipe name, or the layer's own code for a directory that is
// not the user's alone (see pipeDirectoryMessage).
DWORD pipeFiles(const char* name, bool server, PipeFiles& files);

// The name of uid's entry in the password database, where the layer finds
// the user's home; empty when it has none.
std::string userName(uid_t uid);

// True for the pipes' root, \\.\pipe\ alone, in any letter case.
bool isPipeRoot(const char* name);

// A server end of byte type marks its socket file so, with the sticky bit,
// before it listens, so that a client knows the pipe's type as it opens it.
constexpr mode_t byteTypeMode = S_ISVTX | S_IRUSR | S_IWUSR;
bool isByteTypeSocket(const PipeFiles& files);

// The socket address of a socket file's path, which pipeFiles makes fit.
socklen_t socketAddress(const std::string& path, sockaddr_un& address);

// The text of one of the layer's own codes for a refused pipe directory,
// which names the directory and what is wrong with it; false for any other
// code.
bool pipeDirectoryMessage(DWORD code, std::string& text);

// The largest message a pipe carries, in bytes.
constexpr std::size_t largestMessage = 65536;

// Every message on the wire starts with this byte, so that an empty message
// is never mistaken for the other end closing. The reader receives it into
// a byte of its own, so that the message's data lands at the start of the
// caller's buffer and nothing is written past the data.
constexpr unsigned char messageMarker = 0x4D;

// A message of up to this many bytes goes to the kernel as one piece of
// memory, copied on the writer's stack together with its marker; a larger
// one as two (the marker, then the caller's data).
constexpr std::size_t copiedMessage = 4096;

// The Win32 error of a failed call, from its errno: one table for the
// layer. A connection reset is the broken pipe for a read and the closing
// pipe (ERROR_NO_DATA) for a write, as the platform gives them. An errno
// the table lacks becomes an application-defined code (errnoError) whose
// text is the kernel's.
enum class Direction { other, reading, writing };
DWORD win32FromErrno(int err, Direction direction = Direction::other);

// True when the process at the other end of fd runs as user.
bool peerRunsAs(int fd, uid_t user);

// Gives up a server end's name: its socket file first, so that new clients
// find no pipe, then the lock.
void releaseName(const PipeFiles& files, Fd& lock, bool bound);

// Where a pipe end receives its messages: straight into the reader's
// buffer, and the part of a message that does not fit there into the end's
// own area, which holds the largest message. The area is reserved by the
// first receive into a buffer smaller than the largest message and given
// memory by the kernel only where a message lands, so a reader whose buffer
// takes its messages whole never touches it.
// It starts 64 bytes past a page: a destination 1 to 31 bytes past a page
// makes the kernel's copy of a long message more than twice as slow here.
class ReceiveBuffer {
public:
    static constexpr std::size_t restOffset = 64;

    ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    ~ReceiveBuffer();

    // Receives one message without waiting, its first bytes into data (at
    // most size) and the rest into rest(): the message's length with its
    // marker (0 when the other end is gone), or -1 with errno.
    ssize_t receive(int fd, unsigned char* data, std::size_t size);
    const unsigned char* rest() const { return rest_; }

private:
    bool reserve();

    unsigned char* rest_ = nullptr;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

// A pipe end, behind a handle: its connected socket, its read mode, and the
// message being read, which ReadFile and a stream handle both take from.
class Pipe {
public:
    // The server end: a listening socket bound to the pipe's socket file,
    // and the lock on the name. Read in message mode.
    // A server end of byte type is read in byte mode, and only so.
    Pipe(Fd listener, Fd lock, PipeFiles files, bool messageType, bool canRead, bool canWrite, bool overlapped);
    // The client end: a socket connected to the server end (none for the
    // pipes' root). Read in byte mode until it is set to message mode.
    Pipe(Fd connection, bool messageType, bool canRead, bool canWrite, bool overlapped);
    ~Pipe();

    bool overlapped() const { return overlapped_; }
    bool isServer() const { return server_; }
    // A handle of the pipes' root (\\.\pipe\ alone): no pipe end at all.
    bool isRoot() const { return !server_ && connected_.load(std::memory_order_relaxed) < 0; }
    bool messageType() const { return messageType_; }
    bool messageMode() const { return messageMode_.load(std::memory_order_relaxed); }
    void setMessageMode(bool message) { messageMode_.store(message, std::memory_order_relaxed); }
    // PIPE_NOWAIT: ReadFile with nothing to read fails at once.
    bool noWait() const { return noWait_.load(std::memory_order_relaxed); }
    void setNoWait(bool noWait) { noWait_.store(noWait, std::memory_order_relaxed); }
    // True when the other end has closed (the client end sees its server
    // end go; the server end keeps its instance).
    bool peerGone();

    // The connected socket. The server end accepts its client here, the
    // first time it is asked; -1 with the Win32 error when there is none.
    // The descriptor stays open for as long as the pipe lives.
    int connectedSocket(DWORD& error);

    // One read into data: ERROR_SUCCESS, ERROR_MORE_DATA with a piece of a
    // message that goes on (message mode), another Win32 error, or, when it
    // may not wait and nothing has come, ERROR_IO_PENDING. Bytes are taken
    // whole messages at a time from the kernel and handed out from memory.
    DWORD read(void* data, std::size_t size, std::size_t& bytes, bool wait);

    // Sends one whole message: ERROR_SUCCESS, a Win32 error, or, when it
    // may not wait and the other end has no room, ERROR_IO_PENDING.
    DWORD write(const void* data, std::size_t size, bool wait);

    // True for a server end that serves the socket file `socket`.
    bool serves(const struct stat& socket);
    // A server end turns the waiting clients of other users away and makes
    // the first of our user's its client, if there is one.
    void takeWaitingClient();
    // A server end with no client makes room for more clients to wait, so
    // that clients of other users that keep filling its backlog cannot keep
    // ours out; false if it has its client. The next takeWaitingClient
    // leaves room for one again.
    bool openBacklog();

    // Marks the pipe as owned by a stream handle; false if it already is.
    bool claim();
    // CloseHandle: the pipe is ended for both ends at once. A call running
    // on another thread still finds the descriptor it uses open.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    // The connected socket for a read or a write that the end's access
    // allows; -1 with the Win32 error otherwise.
    int socketFor(bool allowed, DWORD& error);
    DWORD acceptClient();
    // No second client may ever come in: the pipe stops listening, after a
    // call failed with err.
    DWORD stopListening(int err);
    DWORD readNow(int fd, unsigned char* data, std::size_t size, std::size_t& bytes);

    // Held while the connection is made or ended.
    std::mutex mutex_;
    Fd listener_;
    Fd lock_;
    Fd backlogFiller_;  // a connection of our own that keeps the instance busy
    Fd connection_;
    std::atomic<int> connected_{-1};  // connection_, once there is one
    PipeFiles files_;
    bool server_;
    bool canRead_ = true;
    bool canWrite_ = true;
    bool claimed_ = false;
    bool overlapped_ = false;
    std::atomic<bool> closed_{false};
    bool backlogOpened_ = false;
    bool messageType_ = true;
    std::atomic<bool> messageMode_;
    std::atomic<bool> noWait_{false};

    // Held by one read at a time, never while it waits: where messages are
    // received, and the rest of the message being handed out, in its area.
    std::mutex readMutex_;
    ReceiveBuffer message_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

// The process's handle table.
HANDLE addHandle(std::shared_ptr<Pipe> pipe);
std::vector<std::shared_ptr<Pipe>> allPipes();
std::shared_ptr<Pipe> findHandle(HANDLE handle);
std::shared_ptr<Pipe> removeHandle(HANDLE handle);

// The pipe behind a handle for a synchronous ReadFile or WriteFile of size
// bytes at buffer, with its count of bytes zeroed: null, with the last error
// set, for an invalid handle, a null buffer with bytes to move (nullBuffer,
// which the two calls give differently) or an OVERLAPPED, which this layer
// does not take (an overlapped handle is read and written through a stream
// handle).
std::shared_ptr<Pipe> transferPipe(HANDLE handle, const void* buffer, DWORD size, LPOVERLAPPED overlapped,
                                   DWORD nullBuffer, LPDWORD transferred);

// The pipe behind a handle, claimed for one stream handle; null with the
// Win32 error when the handle is invalid, not overlapped or already owned.
std::shared_ptr<Pipe> claimPipe(HANDLE handle, DWORD& error);

}  // namespace winpipe::detail
