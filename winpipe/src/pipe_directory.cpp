// The user's pipe directory: found, made, checked and kept.
#include "pipe_directory.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel_error.hpp"
#include "refusal.hpp"
#include "socket.hpp"

namespace winpipe::detail {
namespace {

constexpr char heldPrefix[] = "/proc/self/fd/";

constexpr int pathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Tries at opening the pipe directory while something else comes and goes
// in its place.
constexpr int directoryAttempts = 8;

std::string heldPath(int fd)
{
    return heldPrefix + std::to_string(fd);
}

// The pipe directory that the last call found in the user's runtime
// directory or home, kept with its place so that the next call of the same
// user checks it again instead of searching the places and opening it anew.
// Under /tmp, where the home may come to be usable meanwhile, every call
// searches.
struct Found {
    uid_t uid = static_cast<uid_t>(-1);
    Place place = Place::tmp;
    std::shared_ptr<const Fd> parent;
    std::string name;
    std::shared_ptr<const Fd> directory;
    struct stat st {};
};

// Whether what the user's call found before is what a search would find
// now: no runtime directory of the user's ahead of a home, the place's
// directory still usable, and the same directory at the name there; st then
// describes it.
bool stillFound(const Found& found, uid_t uid, struct stat& st)
{
    if (!found.directory || found.uid != uid)
        return false;
    if (found.place == Place::home && hasRuntimeDirectory(uid))
        return false;
    if (::fstat(found.parent->get(), &st) != 0 || !isUsable(found.place, st, uid))
        return false;
    return ::fstatat(found.parent->get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           sameFile(st, found.st);
}

// What is wrong with a directory of the place, as st describes it: none
// when it is the user's with mode 0700.
DWORD checked(Place place, const struct stat& st, uid_t uid)
{
    if (st.st_uid != uid)
        return refusalCode(Refusal::otherOwner, place, &st);
    if ((st.st_mode & 07777) != 0700)
        return refusalCode(Refusal::openMode, place, &st);
    return ERROR_SUCCESS;
}

// The error of a step at a place that failed with err.
DWORD placeError(Place place, int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT: return refusalCode(Refusal::full, place);
    case EROFS: return refusalCode(Refusal::readOnly, place);
    default: return win32FromErrno(err);
    }
}

// Opens the directory at a held place, making it when asked to and it is
// missing. Something that another process makes or removes in between is
// opened, found missing or looked at on the next try.
DWORD openAt(const HeldPlace& at, bool make, Fd& directory, bool& made)
{
    struct stat st {};
    for (int attempt = 0; attempt < directoryAttempts; ++attempt) {
        directory = Fd(::openat(at.parent.get(), at.name.c_str(), pathFlags | O_NOFOLLOW));
        if (directory)
            return ERROR_SUCCESS;
        int err = errno;
        if (err == ENOENT) {
            if (!make)
                return ERROR_FILE_NOT_FOUND;
            if (::mkdirat(at.parent.get(), at.name.c_str(), 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                return placeError(at.place, errno);
            continue;
        }
        // O_PATH | O_NOFOLLOW opens a link itself, which is no directory.
        if (err != ENOTDIR && err != ELOOP)
            return placeError(at.place, err);
        if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return placeError(at.place, errno);
        } else if (!S_ISDIR(st.st_mode)) {
            return refusalCode(Refusal::notADirectory, at.place, &st);
        }
    }
    return refusalCode(Refusal::interfered, at.place);
}

// Opens the user's pipe directory and checks it, for the user the process
// runs as, which is asked once: the one found before when it still is what
// a search would find.
DWORD openPipeDirectory(bool make, PipeFiles& files)
{
    static std::mutex mutex;
    static Found found;
    std::lock_guard<std::mutex> lock(mutex);
    uid_t uid = files.user = ::geteuid();
    struct stat st {};
    if (stillFound(found, uid, st)) {
        files.place = found.place;
        files.directory = HeldDirectory(found.directory);
        return checked(found.place, st, uid);
    }
    found = Found();

    HeldPlace at = firstPlace(uid);
    files.place = at.place;
    if (!at.parent)
        return win32FromErrno(errno);
    bool made = false;
    Fd directory;
    if (DWORD error = openAt(at, make, directory, made))
        return error;
    if (::fstat(directory.get(), &st) != 0)
        return win32FromErrno(errno);
    if (DWORD error = checked(at.place, st, uid)) {
        // The umask may have taken bits off the mode of the one just made.
        if (!made || st.st_uid != uid)
            return error;
        if (::chmod(heldPath(directory.get()).c_str(), 0700) != 0)
            return files.stepError(errno);
    }
    auto shared = std::make_shared<const Fd>(std::move(directory));
    files.directory = HeldDirectory(shared);
    if (at.place != Place::tmp) {
        found.uid = uid;
        found.place = at.place;
        found.parent = std::make_shared<const Fd>(std::move(at.parent));
        found.name = std::move(at.name);
        found.directory = std::move(shared);
        found.st = st;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// After the held prefix, a descriptor number, '/', the name, and '.' with
// a listening number of up to 16 hexadecimal digits.
const std::size_t fileNameRoom = sizeof(sockaddr_un::sun_path) - 1 - (sizeof heldPrefix - 1) - 10 - 1 - 17;

std::string PipeFiles::socketName(std::uint64_t number) const
{
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, ".%llx", static_cast<unsigned long long>(number));
    return name + suffix;
}

std::uint64_t PipeFiles::listenNumber(const char* fileName) const
{
    if (std::strncmp(fileName, name.c_str(), name.size()) != 0 || fileName[name.size()] != '.')
        return 0;
    const char* digits = fileName + name.size() + 1;
    std::uint64_t number = 0;
    std::size_t count = 0;
    for (; digits[count] != '\0'; ++count) {
        char c = digits[count];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0 || count == 16)
            return 0;
        number = number << 4 | static_cast<std::uint64_t>(value);
    }
    return count != 0 ? number : 0;
}

DWORD PipeFiles::stepError(int err) const
{
    if (err == ENOENT) {
        // The held directory's path leads nowhere without /proc; a
        // directory that has no name left was removed under us.
        struct stat st;
        if (::access("/proc/self/fd", F_OK) != 0)
            return refusalCode(Refusal::noProc, place);
        if (::fstat(directory.get(), &st) == 0 && st.st_nlink == 0)
            return refusalCode(Refusal::interfered, place);
    }
    return placeError(place, err);
}

DWORD pipeFiles(const char* name, NameUse use, PipeFiles& files)
{
    if (DWORD error = pipeFileName(name, use, fileNameRoom, files.name))
        return error;
    if (DWORD error = openPipeDirectory(use == NameUse::create, files))
        return error;
    files.recordName = files.name + ".lock";
    files.heldPath = heldPath(files.directory.get());
    return ERROR_SUCCESS;
}

}  // namespace winpipe::detail
