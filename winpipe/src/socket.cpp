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

// Our names in the abstract namespace start with this.
constexpr char addressPrefix[] = "winpipe\\";

// Letter case as the platform folds it for names given in its ANSI code
// page (1252): ASCII, and the letters of 0x8A-0x9F and 0xC0-0xDE.
char lower(char c)
{
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
        return static_cast<char>(u + 0x20);
    switch (u) {
    case 0x8A: return static_cast<char>(0x9A);
    case 0x8C: return static_cast<char>(0x9C);
    case 0x8E: return static_cast<char>(0x9E);
    case 0x9F: return static_cast<char>(0xFF);
    default: return c;
    }
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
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

// What the platform makes of a path under \\.\ before it looks the name up:
// runs of backslashes become one, "." and ".." segments go (never above
// the device), a segment followed by another loses one trailing dot, and
// the path loses its trailing dots and spaces.
std::string collapse(std::string path)
{
    std::string single;
    for (char c : path)
        if (c != '\\' || single.empty() || single.back() != '\\')
            single += c;

    std::string out;
    std::size_t i = 0;
    while (i <= single.size()) {
        std::size_t end = single.find('\\', i);
        bool last = end == std::string::npos;
        std::string segment = single.substr(i, last ? std::string::npos : end - i);
        if (segment == ".") {
            // nothing
        } else if (segment == "..") {
            if (!out.empty())
                out.pop_back();  // its backslash
            out.erase(out.rfind('\\') == std::string::npos ? 0 : out.rfind('\\') + 1);
        } else {
            if (!last && segment.size() > 1 && segment.back() == '.')
                segment.pop_back();
            out += segment;
            if (!last)
                out += '\\';
        }
        if (last)
            break;
        i = end + 1;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out;
}

}  // namespace

NameKind pipeAddress(const char* name, std::size_t longest, PipeAddress& address)
{
    if (name == nullptr)
        return NameKind::none;
    std::string path = name;
    if (path.empty())
        return NameKind::empty;
    if (path.size() > longest)
        return NameKind::tooLong;

    // \\?\ takes the rest as it is; \\.\ (either slash) has it collapsed.
    std::string rest;
    if (path.compare(0, 4, "\\\\?\\") == 0) {
        rest = path.substr(4);
    } else {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        if (path.compare(0, 4, "\\\\.\\") != 0)
            return NameKind::file;
        rest = collapse(path.substr(4));
    }

    std::size_t separator = rest.find('\\');
    std::string device = rest.substr(0, separator);
    if (!equalsIgnoringCase(device, "pipe"))
        return separator == std::string::npos ? NameKind::device : NameKind::devicePath;
    if (separator == std::string::npos || separator + 1 == rest.size())
        return NameKind::pipeRoot;

    // Pipe names are case-insensitive: one name, one address.
    std::string key = addressPrefix;
    for (std::size_t i = separator + 1; i < rest.size(); ++i)
        key += lower(rest[i]);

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
    return NameKind::pipe;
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
