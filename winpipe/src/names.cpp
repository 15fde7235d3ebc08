// Pipe names as files: the socket of a pipe and the lock its server end
// holds, in a directory that only the pipe's user can enter.
//
// The user's pipe directory is the first of these places that is the
// user's own: the user's runtime directory's winpipe, where the system keeps
// /run/user/<uid> for the user with mode 0700; .winpipe in the user's home
// directory from the password database, where that is the user's and no
// other user can write in it; /tmp/winpipe-<uid>. No other user can make or
// hold the first two first. The directory is opened once, without following
// a link, checked through its descriptor, and every later step is taken
// through that descriptor, so that nothing is ever made in, changed through
// or followed into a directory of another user, whatever its path names
// meanwhile.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/uuid/detail/sha1.hpp>

#include <winpipe/error.hpp>

#include "pipe.hpp"

namespace winpipe::detail {
namespace {

namespace refusal = winpipe::pipe_directory;

constexpr char pipePrefix[] = "\\\\.\\pipe\\";
constexpr std::size_t pipePrefixLength = sizeof pipePrefix - 1;

// The longest names the platform's calls take, in characters: their
// conversion buffers hold MAX_PATH characters with the terminator
// (CreateNamedPipeA), or one more (CreateFileA).
constexpr std::size_t longestPipeName = 259;
constexpr std::size_t longestFileName = 260;

// A socket is bound and reached as /proc/self/fd/<directory>/<file name>;
// the room for the file name leaves space for any descriptor number, so
// that a name's file is the same in every process.
constexpr char heldPrefix[] = "/proc/self/fd/";
constexpr std::size_t fileNameRoom = sizeof(sockaddr_un::sun_path) - 1 - (sizeof heldPrefix - 1) - 10 - 1;

constexpr int pathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Tries at opening the pipe directory while something else comes and goes
// in its place.
constexpr int directoryAttempts = 8;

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

// A field of uid's entry in the text of the password database: one of the
// seven (name:password:uid:gid:gecos:home:shell) of the first line whose
// third is uid and which has that field (a home, as an absolute path);
// empty when there is none. Parsed here rather than by
// fgetpwent_r over the text, because the C library's reader, cold at the
// start, took 16 microseconds of the first CreateNamedPipeA, more than any
// of its system calls.
constexpr std::size_t nameField = 0;
constexpr std::size_t homeField = 5;

std::string passwordField(std::string_view text, uid_t uid, std::size_t wanted)
{
    const std::string number = std::to_string(uid);
    while (!text.empty()) {
        std::string_view line = text.substr(0, text.find('\n'));
        text.remove_prefix(std::min(line.size() + 1, text.size()));
        std::string_view field[7];
        std::size_t count = 0;
        for (std::size_t at = 0; count < 7;) {
            std::size_t colon = line.find(':', at);
            field[count++] = line.substr(at, colon - at);
            if (colon == std::string_view::npos)
                break;
            at = colon + 1;
        }
        std::string_view value = field[wanted];
        bool set = !value.empty() && (wanted != homeField || value[0] == '/');
        if (count == 7 && line[0] != '#' && field[2] == number && set)
            return std::string(value);
    }
    return {};
}

// The text of the password database (/etc/passwd: the program is linked
// statically, without the name service's modules); empty when it cannot be
// read. Read into memory of the file's size and a byte more, so that one
// read that falls short takes it whole; a file that grew meanwhile is read
// on.
std::string passwordText()
{
    std::string text;
    Fd passwd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (passwd && ::fstat(passwd.get(), &st) == 0) {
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
    }
    return text;
}

// The user's home directory from the password database, read once for each
// user the process runs as; empty when the user has no entry there.
std::string homeDirectory(uid_t uid)
{
    static std::mutex mutex;
    static uid_t knownUser = static_cast<uid_t>(-1);
    static std::string known;
    std::lock_guard<std::mutex> lock(mutex);
    if (uid == knownUser)
        return known;
    known = passwordField(passwordText(), uid, homeField);
    knownUser = uid;
    return known;
}

// A place for the user's pipe directory: the directory it is made in, held,
// and the pipe directory's name there.
struct Place {
    refusal::place which;
    Fd parent;
    std::string name;
};

bool isUsers(const struct stat& st, uid_t uid)
{
    return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Whether the directory of a place, as st describes it, is one the user's
// pipe directory may be in: the runtime directory the user's with mode
// 0700, the home the user's with no write access for group or others.
bool isUsable(refusal::place which, const struct stat& st, uid_t uid)
{
    switch (which) {
    case refusal::runtime: return isUsers(st, uid) && (st.st_mode & 07777) == 0700;
    case refusal::home: return isUsers(st, uid) && (st.st_mode & 022) == 0;
    case refusal::tmp: break;
    }
    return true;
}

// The user's runtime directory where it is usable, else none.
Fd runtimeDirectory(uid_t uid)
{
    struct stat st;
    Fd runtime(::open(("/run/user/" + std::to_string(uid)).c_str(), pathFlags | O_NOFOLLOW));
    if (runtime && (::fstat(runtime.get(), &st) != 0 || !isUsable(refusal::runtime, st, uid)))
        runtime.reset();
    return runtime;
}

// The first place that the user owns: the runtime directory, the home
// directory, otherwise /tmp.
Place pipePlace(uid_t uid)
{
    if (Fd runtime = runtimeDirectory(uid))
        return {refusal::runtime, std::move(runtime), "winpipe"};
    std::string home = homeDirectory(uid);
    if (!home.empty()) {
        struct stat st;
        Fd held(::open(home.c_str(), pathFlags));
        if (held && ::fstat(held.get(), &st) == 0 && isUsable(refusal::home, st, uid))
            return {refusal::home, std::move(held), ".winpipe"};
    }
    return {refusal::tmp, Fd(::open("/tmp", pathFlags)), "winpipe-" + std::to_string(uid)};
}

// The pipe directory that the last call found in the user's runtime
// directory or home, kept with its place so that the next call of the same
// user checks it again instead of searching the places and opening it anew.
// Under /tmp, where the home may come to be usable meanwhile, every call
// searches.
struct Found {
    uid_t uid = static_cast<uid_t>(-1);
    refusal::place which = refusal::tmp;
    std::shared_ptr<const Fd> parent;
    std::string name;
    std::shared_ptr<const Fd> directory;
    dev_t device = 0;
    ino_t inode = 0;
};

// Whether what the user's call found before is what a search would find
// now: no runtime directory of the user's ahead of a home, the place's
// directory still usable, and the same directory at the name there; st then
// describes it.
bool stillFound(const Found& found, uid_t uid, struct stat& st)
{
    if (!found.directory || found.uid != uid)
        return false;
    if (found.which == refusal::home && runtimeDirectory(uid))
        return false;
    if (::fstat(found.parent->get(), &st) != 0 || !isUsable(found.which, st, uid))
        return false;
    return ::fstatat(found.parent->get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == found.device && st.st_ino == found.inode;
}

// The path of a place's pipe directory, for messages.
std::string placePath(refusal::place which, uid_t uid)
{
    std::string number = std::to_string(uid);
    switch (which) {
    case refusal::runtime: return "/run/user/" + number + "/winpipe";
    case refusal::home: return homeDirectory(uid) + "/.winpipe";
    case refusal::tmp: break;
    }
    return "/tmp/winpipe-" + number;
}

std::string heldPath(int fd)
{
    return heldPrefix + std::to_string(fd);
}

// The refusal of what is found at a place instead of a directory of the
// user's alone.
DWORD refused(refusal::fault what, refusal::place where, const struct stat& st)
{
    DWORD detail = what == refusal::open_mode ? st.st_mode & 07777 : st.st_uid < 0xFFFF ? st.st_uid : 0xFFFF;
    return refusal::refused(what, where, (st.st_mode & S_IFMT) >> 12, detail);
}

// Opens the user's pipe directory (the server end makes it when it is
// missing) and checks it through its descriptor: a directory of the user's
// with mode 0700, for the user the process runs as, which is asked once and
// given in user. The one found before is taken again when it still is what
// a search would find.
DWORD openPipeDirectory(bool make, HeldDirectory& held, uid_t& user)
{
    static std::mutex mutex;
    static Found found;
    std::lock_guard<std::mutex> lock(mutex);
    uid_t uid = user = ::geteuid();
    struct stat st {};
    if (stillFound(found, uid, st)) {
        if (st.st_uid != uid)
            return refused(refusal::other_owner, found.which, st);
        if ((st.st_mode & 07777) != 0700)
            return refused(refusal::open_mode, found.which, st);
        held = HeldDirectory(found.directory);
        return ERROR_SUCCESS;
    }
    found = Found();

    Place place = pipePlace(uid);
    if (!place.parent)
        return win32FromErrno(errno);
    // Made when it is missing. Something that another process makes or
    // removes in between is opened, found missing or looked at on the next
    // try.
    bool made = false;
    Fd directory;
    for (int attempt = 0; attempt < directoryAttempts; ++attempt) {
        directory = Fd(::openat(place.parent.get(), place.name.c_str(), pathFlags | O_NOFOLLOW));
        if (directory)
            break;
        int err = errno;
        if (err == ENOENT) {
            if (!make)
                return ERROR_FILE_NOT_FOUND;
            if (::mkdirat(place.parent.get(), place.name.c_str(), 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                return win32FromErrno(errno);
            continue;
        }
        // O_PATH | O_NOFOLLOW opens a link itself, which is no directory.
        if (err != ENOTDIR && err != ELOOP)
            return win32FromErrno(err);
        if (::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return win32FromErrno(errno);
        } else if (!S_ISDIR(st.st_mode)) {
            return refused(refusal::not_a_directory, place.which, st);
        }
    }
    if (!directory)
        return refused(refusal::coming_and_going, place.which, st);
    if (::fstat(directory.get(), &st) != 0)
        return win32FromErrno(errno);
    if (st.st_uid != uid)
        return refused(refusal::other_owner, place.which, st);
    if ((st.st_mode & 07777) != 0700) {
        // The umask may have taken bits off the mode of the one just made.
        if (!made)
            return refused(refusal::open_mode, place.which, st);
        if (::chmod(heldPath(directory.get()).c_str(), 0700) != 0)
            return win32FromErrno(errno);
    }
    auto shared = std::make_shared<const Fd>(std::move(directory));
    held = HeldDirectory(shared);
    if (place.which != refusal::tmp) {
        found.uid = uid;
        found.which = place.which;
        found.parent = std::make_shared<const Fd>(std::move(place.parent));
        found.name = std::move(place.name);
        found.directory = std::move(shared);
        found.device = st.st_dev;
        found.inode = st.st_ino;
    }
    return ERROR_SUCCESS;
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

std::string userName(uid_t uid)
{
    return passwordField(passwordText(), uid, nameField);
}

DWORD pipeFiles(const char* name, bool server, PipeFiles& files)
{
    if (name == nullptr)
        return ERROR_PATH_NOT_FOUND;
    std::string path = name;
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (path.size() > (server ? longestPipeName : longestFileName))
        return ERROR_FILENAME_EXCED_RANGE;
    if (!hasPipePrefix(path))
        return server ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND;
    // The prefix alone names the pipes' root, which is no pipe.
    if (path.size() == pipePrefixLength)
        return server ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND;

    if (DWORD error = openPipeDirectory(server, files.directory, files.user))
        return error;
    files.socketName = fileName(path, fileNameRoom);
    files.lockName = files.socketName + ".lock";
    files.socket = heldPath(files.directory.get()) + '/' + files.socketName;
    return ERROR_SUCCESS;
}

socklen_t socketAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

bool pipeDirectoryMessage(DWORD code, std::string& text)
{
    if (!refusal::is_refusal(code))
        return false;
    uid_t uid = ::geteuid();
    std::string path = placePath(refusal::place_of(code), uid);
    DWORD detail = refusal::detail_of(code);
    std::string owner = detail == 0xFFFF ? "another user" : "user " + std::to_string(detail);
    char line[512];
    switch (refusal::fault_of(code)) {
    case refusal::other_owner:
        std::snprintf(line, sizeof line,
                      "The pipe directory %s belongs to %s, not to this user (uid %u): have it removed", path.c_str(),
                      owner.c_str(), static_cast<unsigned>(uid));
        break;
    case refusal::open_mode:
        std::snprintf(line, sizeof line, "The pipe directory %s has mode %04o, not 0700: chmod 0700 %s", path.c_str(),
                      static_cast<unsigned>(detail), path.c_str());
        break;
    case refusal::not_a_directory: {
        const char* kind = "file";
        switch (refusal::kind_of(code) << 12) {
        case S_IFLNK: kind = "symbolic link"; break;
        case S_IFREG: kind = "regular file"; break;
        case S_IFIFO: kind = "fifo"; break;
        case S_IFSOCK: kind = "socket"; break;
        case S_IFCHR: kind = "character device"; break;
        case S_IFBLK: kind = "block device"; break;
        }
        std::snprintf(line, sizeof line, "The pipe directory %s is a %s of %s, not a directory: have it removed",
                      path.c_str(), kind, owner.c_str());
        break;
    }
    case refusal::coming_and_going:
        std::snprintf(line, sizeof line,
                      "The pipe directory %s was made and removed by another process while it was opened: stop it",
                      path.c_str());
        break;
    }
    text = line;
    // The user's own places come first: a refused directory under /tmp is
    // where the user has neither.
    if (refusal::place_of(code) == refusal::tmp)
        text += ", or give this user a home directory of its own";
    return true;
}

}  // namespace winpipe::detail
