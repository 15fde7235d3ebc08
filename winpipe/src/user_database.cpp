// The password database, /etc/passwd, read directly: the program is linked
// statically, without the name service's modules, and the C library's
// reader, cold at the start, cost more than the file's system calls.
#include "user_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "fd.hpp"

namespace winpipe::detail {
namespace {

// The fields of an entry: name:password:uid:gid:gecos:home:shell.
constexpr std::size_t nameField = 0;
constexpr std::size_t uidField = 2;
constexpr std::size_t homeField = 5;
constexpr std::size_t fieldCount = 7;

// The field `wanted` of the first entry of uid that has it (a home as an
// absolute path); empty when there is none.
std::string entryField(std::string_view text, uid_t uid, std::size_t wanted)
{
    const std::string number = std::to_string(uid);
    while (!text.empty()) {
        std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(line.size() + 1, text.size()));
        std::string_view field[fieldCount];
        std::size_t count = 0;
        for (std::size_t at = 0; count < fieldCount;) {
            std::size_t colon = line.find(':', at);
            field[count++] = line.substr(at, colon - at);
            if (colon == std::string_view::npos)
                break;
            at = colon + 1;
        }
        std::string_view value = field[wanted];
        bool set = !value.empty() && (wanted != homeField || value[0] == '/');
        if (count == fieldCount && line[0] != '#' && field[uidField] == number && set)
            return std::string(value);
    }
    return {};
}

// The text of the database; empty when it cannot be read. Read into memory
// of the file's size and a byte more, so that one read that falls short
// takes it whole; a file that grew meanwhile is read on.
std::string databaseText()
{
    std::string text;
    Fd passwd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!passwd || ::fstat(passwd.get(), &st) != 0)
        return text;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        ssize_t got = ::read(passwd.get(), &text[used], text.size() - used);
        if (got > 0) {
            used += static_cast<std::size_t>(got);
            if (used < text.size())
                break;
            text.resize(2 * text.size());
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    text.resize(used);
    return text;
}

}  // namespace

std::string homeDirectory(uid_t uid)
{
    static std::mutex mutex;
    static uid_t knownUser = static_cast<uid_t>(-1);
    static std::string known;
    std::lock_guard<std::mutex> lock(mutex);
    if (uid != knownUser) {
        known = entryField(databaseText(), uid, homeField);
        knownUser = uid;
    }
    return known;
}

std::string userName(uid_t uid)
{
    return entryField(databaseText(), uid, nameField);
}

}  // namespace winpipe::detail
