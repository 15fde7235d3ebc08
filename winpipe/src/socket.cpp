// Pipe names as kernel addresses, and what the pipe ends share of their
// sockets: errors, peer checks, message sizes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

constexpr char pipePrefix[] = "\\\\.\\pipe\\";
constexpr std::size_t pipePrefixLength = sizeof pipePrefix - 1;

// Our names in the abstract namespace start with this.
constexpr char addressPrefix[] = "winpipe\\";

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

bool pipeAddress(const char* name, PipeAddress& address, DWORD& error)
{
    if (name == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::size_t length = std::strlen(name);
    bool isPipe = length > pipePrefixLength;
    for (std::size_t i = 0; isPipe && i < pipePrefixLength; ++i)
        isPipe = lower(name[i]) == pipePrefix[i];
    if (!isPipe) {
        error = ERROR_INVALID_NAME;
        return false;
    }

    // Pipe names are case-insensitive: one name, one address.
    std::string key = addressPrefix;
    for (const char* c = name + pipePrefixLength; *c; ++c)
        key += lower(*c);

    // The abstract namespace takes names of up to sizeof sun_path - 1 bytes.
    // A longer one keeps its start and a hash of the whole.
    constexpr std::size_t room = sizeof address.addr.sun_path - 1;
    if (key.size() > room) {
        char hash[18];
        std::snprintf(hash, sizeof hash, "#%016llx", static_cast<unsigned long long>(fnv1a(key)));
        key.resize(room - 17);
        key += hash;
    }

    address = PipeAddress{};
    address.addr.sun_family = AF_UNIX;
    std::memcpy(address.addr.sun_path + 1, key.data(), key.size());
    address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    return true;
}

DWORD win32FromErrno(int err)
{
    switch (err) {
    case EAGAIN: return ERROR_IO_PENDING;
    case EPIPE: return ERROR_NO_DATA;
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EBADF:
    case ENOTSOCK: return ERROR_INVALID_HANDLE;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
    case EMSGSIZE: return ERROR_NO_SYSTEM_RESOURCES;
    default: return ERROR_INVALID_PARAMETER;
    }
}

bool peerIsOurUser(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid();
}

void allowLargeMessages(int fd)
{
    // The kernel caps this at its own limit; a message may take all of it.
    int size = INT_MAX / 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace winpipe::detail
