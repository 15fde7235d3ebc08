// A pipe handle's state: the sockets of one end and the unread rest of the
// current message.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <winpipe/detail/pipe.hpp>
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

// The kernel address of a pipe name.
struct PipeAddress {
    sockaddr_un addr{};
    socklen_t size = 0;
};

// What a name given to CreateNamedPipeA or CreateFileA names, once the
// platform's path rules are applied.
enum class NameKind {
    pipe,        // \\.\pipe\NAME: the address is set
    pipeRoot,    // \\.\pipe\ itself
    device,      // \\.\X, a device other than the pipes'
    devicePath,  // \\.\X\..., under a device other than the pipes'
    file,        // a drive, relative or UNC path
    empty,       // ""
    tooLong,     // longer than the call takes
    none,        // nullptr
};

// The longest names the platform's A calls take, in characters: their
// conversion buffers hold MAX_PATH characters with the terminator
// (CreateNamedPipeA), or one more (CreateFileA).
constexpr std::size_t longestPipeName = 259;
constexpr std::size_t longestFileName = 260;

NameKind pipeAddress(const char* name, std::size_t longest, PipeAddress& address);

// Maps an errno value of a socket call to the Win32 error a pipe gives.
DWORD win32FromErrno(int err);

// True when the process at the other end of fd runs as our user.
bool peerIsOurUser(int fd);

// The user whose listening socket holds address; false when the kernel
// does not say.
bool listenerOwner(const PipeAddress& address, uid_t& owner);

// Allows the largest messages the kernel takes on fd.
void allowLargeMessages(int fd);

class Pipe {
public:
    // The server end: a listening socket that holds the pipe's name.
    Pipe(Fd listener, const PipeAddress& address, bool canRead, bool canWrite, bool overlapped);
    // The client end: a socket connected to the server end; none for the
    // pipe root, which can be opened but not used.
    Pipe(Fd connection, bool canRead, bool canWrite, bool overlapped);

    // Opened for overlapped I/O, as a stream handle needs.
    bool overlapped() const { return overlapped_; }

    // The connected socket, accepting the server end's client when it has
    // none yet; -1 with the Win32 error set when no client is there.
    int connection(DWORD& error);

    // Reading: the rest of the current message, or else the next one.
    bool beginRead(void* data, std::size_t size, Piece& piece, Receive& receive);
    Piece endRead(void* data, std::size_t size, std::size_t length, bool truncated);

    DWORD write(const void* data, std::size_t size);

    // Marks the pipe as owned by a stream handle; false if it already is.
    bool claim();
    void close();

private:
    bool acceptClient(DWORD& error);
    bool holdInstance();

    std::mutex mutex_;
    Fd listener_;
    Fd holder_;
    Fd connection_;
    PipeAddress address_;
    bool canRead_ = true;
    bool canWrite_ = true;
    bool claimed_ = false;
    bool overlapped_ = false;
    bool closed_ = false;

    // The rest of a message larger than the read that took it.
    std::unique_ptr<char[]> rest_;
    std::size_t restCapacity_ = 0;
    std::size_t restBegin_ = 0;
    std::size_t restEnd_ = 0;
};

// The process's handle table.
HANDLE addHandle(std::shared_ptr<Pipe> pipe);
std::shared_ptr<Pipe> findHandle(HANDLE handle);
std::shared_ptr<Pipe> removeHandle(HANDLE handle);

// Every message on the wire starts with this byte, so that an empty message
// is never mistaken for the other end closing.
constexpr unsigned char messageHeader = 0x4D;

}  // namespace winpipe::detail
