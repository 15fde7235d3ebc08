// Pipe names as files: the socket of a pipe and the lock its server end
// holds, in a directory that only the pipe's user can enter.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/uuid/detail/sha1.hpp>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

constexpr char pipePrefix[] = "\\\\.\\pipe\\";
constexpr std::size_t pipePrefixLength = sizeof pipePrefix - 1;

// The longest names the platform's calls take, in characters: their
// conversion buffers hold MAX_PATH characters with the terminator
// (CreateNamedPipeA), or one more (CreateFileA).
constexpr std::size_t longestPipeName = 259;
constexpr std::size_t longestFileName = 260;

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool hasPipePrefix(const std::string& name)
{
    if (name.size() < pipePrefixLength)
        return false;
    for (std::size_t i = 0; i < pipePrefixLength; ++i)
        if (lowerAscii(name[i]) != pipePrefix[i])
            return false;
    return true;
}

bool isPrivate(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// The user's directory of pipes: in the user's runtime directory where the
// system keeps one, otherwise under /tmp. It must be a real directory of
// the user's with mode 0700, so that no other user can reach a pipe in it.
DWORD privateDirectory(bool make, std::string& dir)
{
    std::string uid = std::to_string(::geteuid());
    std::string runtime = "/run/user/" + uid;
    struct stat st;
    dir = ::lstat(runtime.c_str(), &st) == 0 && isPrivate(st) ? runtime + "/winpipe" : "/tmp/winpipe-" + uid;
    if (make) {
        if (::mkdir(dir.c_str(), 0700) == 0)
            ::chmod(dir.c_str(), 0700);  // whatever the umask took
        else if (errno != EEXIST)
            return win32FromErrno(errno);
    }
    if (::lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32FromErrno(errno);
    return isPrivate(st) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A pipe's file name: its name after the prefix, lower-cased, with every
// byte but letters, digits, '-' and '_' written as %XX. A name whose socket
// path would not fit a socket address is stored under '#' and the SHA-1 of
// that encoding, which no encoded name can spell.
std::string fileName(const std::string& name, std::size_t room)
{
    std::string encoded;
    for (std::size_t i = pipePrefixLength; i < name.size(); ++i) {
        char c = lowerAscii(name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            encoded += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            encoded += escaped;
        }
    }
    if (encoded.size() <= room)
        return encoded;

    boost::uuids::detail::sha1 sha1;
    sha1.process_bytes(encoded.data(), encoded.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha1.get_digest(digest);
    char hex[42];
    std::snprintf(hex, sizeof hex, "#%08x%08x%08x%08x%08x", digest[0], digest[1], digest[2], digest[3], digest[4]);
    return hex;
}

}  // namespace

DWORD pipeFiles(const char* name, bool server, PipeFiles& files)
{
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string path = name;
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (path.size() > (server ? longestPipeName : longestFileName))
        return ERROR_FILENAME_EXCED_RANGE;
    if (!hasPipePrefix(path) || path.size() == pipePrefixLength)
        return server ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND;

    std::string dir;
    if (DWORD error = privateDirectory(server, dir))
        return error;
    std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - dir.size() - 1;
    files.socket = dir + '/' + fileName(path, room);
    files.lock = files.socket + ".lock";
    return ERROR_SUCCESS;
}

socklen_t socketAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace winpipe::detail
