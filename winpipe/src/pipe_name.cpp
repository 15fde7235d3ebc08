// Pipe names and their file names.
#include "pipe_name.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include <boost/uuid/detail/sha1.hpp>

namespace winpipe::detail {
namespace {

// Checks a pipe name against the rules of the call it is given to and turns the rest of it into a
// file name. pipeFileName tests length, prefix and root in that order before it calls encoded,
// which skips the prefix unchecked. hashed takes over only when the encoded text is too long. No
// state is kept.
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

// With the prefix skipped, Foo.Bar gives foo%2Ebar. A '%' is itself escaped, so two names share a
// text only when they differ in ASCII case alone.
std::string encoded(const char* name, std::size_t length)
{
    std::string text;
    for (std::size_t i = pipePrefixLength; i < length; ++i) {
        char c = lowerAscii(name[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            text += c;
        } else {
            // Holds '%', two digits and the terminator. Without the cast, a byte such as 0xE9 in a
            // signed char would widen to FFFFFFE9 and be cut to %FF.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            text += escaped;
        }
    }
    return text;
}

std::string hashed(const std::string& text)
{
    boost::uuids::detail::sha1 sha1;
    sha1.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha1.get_digest(digest);
    char hex[42];
    std::snprintf(hex, sizeof hex, "#%08x%08x%08x%08x%08x", digest[0], digest[1], digest[2], digest[3], digest[4]);
    return hex;
}

}  // namespace

bool isPipeRoot(const char* name)
{
    return std::strlen(name) == pipePrefixLength && ::strncasecmp(name, pipePrefix, pipePrefixLength) == 0;
}

DWORD pipeFileName(const char* name, NameUse use, std::size_t room, std::string& fileName)
{
    bool create = use == NameUse::create;
    if (name == nullptr || *name == '\0')
        return ERROR_PATH_NOT_FOUND;
    std::size_t length = std::strlen(name);
    if (length > (create ? longestPipeName : longestFileName))
        return ERROR_FILENAME_EXCED_RANGE;
    if (length < pipePrefixLength || ::strncasecmp(name, pipePrefix, pipePrefixLength) != 0)
        return create ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND;
    // The prefix alone names the pipes' root, which is no pipe.
    if (length == pipePrefixLength)
        return create ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND;
    fileName = encoded(name, length);
    // The encoded size counts, not the name's: ten dots take 30 bytes.
    if (fileName.size() > room)
        fileName = hashed(fileName);
    return ERROR_SUCCESS;
}

}  // namespace winpipe::detail
