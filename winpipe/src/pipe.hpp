// What the layer's calls share: owned descriptors, the pipe behind a handle,
// the handle table, where a pipe name lives, and errno as a Win32 error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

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

// The files of a pipe name in the user's pipe directory, which is held open
// so that every step is taken in that directory, whatever its path comes to
// name meanwhile: its socket and the lock that its server end holds for as
// long as it serves the name.
struct PipeFiles {
    Fd directory;            // the pipe directory, opened with O_PATH
    std::string socket;      // the socket's path through the held directory
    std::string socketName;  // the socket's and the lock's names in it
    std::string lockName;
};

// The files of a pipe name, in a directory of the user's own, which the
// server end makes if it is missing: ERROR_SUCCESS, or the Win32 error for a
// name that is no pipe name, or the layer's own code for a directory that is
// not the user's alone (see pipeDirectoryMessage).
DWORD pipeFiles(const char* name, bool server, PipeFiles& files);

// The socket address of a socket file's path, which pipeFiles makes fit.
socklen_t socketAddress(const std::string& path, sockaddr_un& address);

// The text of one of the layer's own codes for a refused pipe directory,
// which names the directory and what is wrong with it; false for any other
// code.
bool pipeDirectoryMessage(DWORD code, std::string& text);

// The largest message a pipe carries, in bytes.
constexpr std::size_t largestMessage = 65536;

// Every message on the wire ends with this byte, so that an empty message
// is never mistaken for the other end closing. Last, not first, so that a
// message's data starts where the receive buffer starts, on a cache line.
constexpr unsigned char messageMarker = 0x4D;

// A message of up to this many bytes goes to the kernel as one piece of
// memory, copied on the writer's stack together with its marker; a larger
// one as two (the caller's data, then the marker).
constexpr std::size_t copiedMessage = 4096;

// Maps an errno value of a socket call to the Win32 error a pipe gives.
DWORD win32FromErrno(int err);

// True when the process at the other end of fd runs as our user.
bool peerIsOurUser(int fd);

// The pipe behind a handle: one end, with its connected socket.
class Pipe {
public:
    // The server end: a listening socket bound to the pipe's socket file,
    // and the lock on the name.
    Pipe(Fd listener, Fd lock, PipeFiles files, bool canRead, bool canWrite, bool overlapped);
    // The client end: a socket connected to the server end.
    Pipe(Fd connection, bool canRead, bool canWrite, bool overlapped);
    ~Pipe();

    bool canRead() const { return canRead_; }
    bool overlapped() const { return overlapped_; }

    // The connected socket. The server end accepts its client here, the
    // first time it is asked; -1 with the Win32 error when there is none.
    // The descriptor stays open for as long as the pipe lives.
    int connectedSocket(DWORD& error);

    // Sends one whole message: ERROR_SUCCESS or the Win32 error.
    DWORD write(const void* data, std::size_t size);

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

private:
    DWORD acceptClient();

    std::mutex mutex_;
    Fd listener_;
    Fd lock_;
    Fd backlogFiller_;  // a connection of our own that keeps the instance busy
    Fd connection_;
    PipeFiles files_;
    bool canRead_ = true;
    bool canWrite_ = true;
    bool claimed_ = false;
    bool overlapped_ = false;
    bool closed_ = false;
    bool backlogOpened_ = false;
};

// The process's handle table.
HANDLE addHandle(std::shared_ptr<Pipe> pipe);
std::vector<std::shared_ptr<Pipe>> allPipes();
std::shared_ptr<Pipe> findHandle(HANDLE handle);
std::shared_ptr<Pipe> removeHandle(HANDLE handle);

// The pipe behind a handle, claimed for one stream handle; null with the
// Win32 error when the handle is invalid, not overlapped or already owned.
std::shared_ptr<Pipe> claimPipe(HANDLE handle, DWORD& error);

}  // namespace winpipe::detail
