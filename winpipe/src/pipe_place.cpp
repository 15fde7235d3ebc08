// The places of a user's pipe directory.
#include "pipe_place.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "user_database.hpp"

namespace winpipe::detail {
namespace {

// Chooses the directory that will hold a user's pipe directory, and explains why the choice fell
// to /tmp. firstPlace opens each candidate and judges the open descriptor with isUsable, so the
// directory checked is the one handed back. hasRuntimeDirectory and whyInTmp look again by path,
// so they tell how things stand when called, not when firstPlace ran.
constexpr int pathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string runtimePath(uid_t uid)
{
    return "/run/user/" + std::to_string(uid);
}

// What keeps a home from holding the user's pipe directory: empty when
// nothing does.
std::string whatIsWrongWithHome(const std::string& home, uid_t uid)
{
    struct stat st;
    if (::stat(home.c_str(), &st) != 0)
        return home + " cannot be looked at: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return home + " is not a directory";
    // These tests mirror isUsable's home case; a rule changed in one must change in the other.
    if (st.st_uid != uid)
        return home + " belongs to user " + std::to_string(st.st_uid) + ", not to this one";
    // Mode 0777 names only the group, but the suggested chmod clears both write bits.
    if ((st.st_mode & 022) != 0)
        return home + " is writable by " + ((st.st_mode & 020) ? "its group" : "others") + ": chmod go-w " + home;
    return "";
}

}  // namespace

bool isUsable(Place place, const struct stat& st, uid_t uid)
{
    bool users = S_ISDIR(st.st_mode) && st.st_uid == uid;
    switch (place) {
    // The match is exact, special bits included: 0750 and 01700 both fail, while a home with 0755
    // passes below.
    case Place::runtime: return users && (st.st_mode & 07777) == 0700;
    case Place::home: return users && (st.st_mode & 022) == 0;
    case Place::tmp: break;
    }
    return true;
}

bool hasRuntimeDirectory(uid_t uid)
{
    struct stat st;
    // lstat refuses a symbolic link here, as O_NOFOLLOW does in firstPlace.
    return ::lstat(runtimePath(uid).c_str(), &st) == 0 && isUsable(Place::runtime, st, uid);
}

HeldPlace firstPlace(uid_t uid)
{
    struct stat st;
    Fd runtime(::open(runtimePath(uid).c_str(), pathFlags | O_NOFOLLOW));
    if (runtime && ::fstat(runtime.get(), &st) == 0 && isUsable(Place::runtime, st, uid))
        return {Place::runtime, std::move(runtime), "winpipe"};
    std::string home = homeDirectory(uid);
    if (!home.empty()) {
        // Links are followed, so a home reached through one is judged by its target.
        Fd held(::open(home.c_str(), pathFlags));
        if (held && ::fstat(held.get(), &st) == 0 && isUsable(Place::home, st, uid))
            return {Place::home, std::move(held), ".winpipe"};
    }
    // The uid keeps users apart in the shared directory. pipeDirectoryPath spells these names
    // again and must agree.
    return {Place::tmp, Fd(::open("/tmp", pathFlags)), "winpipe-" + std::to_string(uid)};
}

std::string pipeDirectoryPath(Place place, uid_t uid)
{
    switch (place) {
    case Place::runtime: return runtimePath(uid) + "/winpipe";
    case Place::home: return homeDirectory(uid) + "/.winpipe";
    case Place::tmp: break;
    }
    return "/tmp/winpipe-" + std::to_string(uid);
}

std::string whyInTmp(uid_t uid)
{
    std::string home = homeDirectory(uid);
    if (home.empty())
        return "this user has no home directory in /etc/passwd: give it one of its own";
    std::string wrong = whatIsWrongWithHome(home, uid);
    if (wrong.empty())
        return "";  // the home came to be usable: the next start uses it
    return "the home directory was passed over because " + wrong;
}

}  // namespace winpipe::detail
