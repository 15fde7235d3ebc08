// The refusals of a pipe directory: their codes and their messages.
#include "refusal.hpp"

#include <unistd.h>

#include <cstdio>

#include "own_code.hpp"

namespace winpipe::detail {
namespace {

// What a code holds besides the flag: why (bits 24-26), where (20-23), the
// kind of file found (its S_IFMT bits shifted down by 12; 16-19) and its
// owner's uid (up to 0xFFFF) or, for openMode, its mode bits (0-15).
constexpr DWORD anotherUser = 0xFFFF;

// The reasons run from 1 to 7 and so fill these three bits; an eighth would need a wider field
// here and in refusalCode.
Refusal why(DWORD code)
{
    return static_cast<Refusal>(code >> 24 & 7);
}
Place where(DWORD code)
{
    return static_cast<Place>(code >> 20 & 0xF);
}
// Undoes the shift by 12 in refusalCode: a symbolic link's 0xA000 is held as 0xA and comes back as
// 0xA000, to compare with the S_IF constants.
mode_t kind(DWORD code)
{
    return static_cast<mode_t>((code >> 16 & 0xF) << 12);
}
DWORD detail(DWORD code)
{
    return code & 0xFFFF;
}

const char* kindName(mode_t kind)
{
    switch (kind) {
    case S_IFLNK: return "symbolic link";
    case S_IFREG: return "regular file";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    }
    // Also the answer for kind 0, which a code made without a stat holds.
    return "file";
}

// 0xFFFF stands for every uid from 65535 up, so no number is given for it: the code no longer
// knows which it was.
std::string owner(DWORD uid)
{
    return uid == anotherUser ? "another user" : "user " + std::to_string(uid);
}

}  // namespace

// Packs what refusalMessage later unpacks. A symbolic link of uid 1000, refused as notADirectory,
// gives 3 << 24, 0xA << 16 and 0x3E8, besides the flag and the place. Without st the kind and the
// low bits stay 0.
DWORD refusalCode(Refusal reason, Place place, const struct stat* st)
{
    DWORD found = 0;
    DWORD about = 0;
    if (st) {
        found = (st->st_mode & S_IFMT) >> 12;
        // The low 16 bits serve either meaning, and the reason tells which. A larger uid must be
        // capped: 70000 is 0x11170, whose top bit would run into the kind.
        about = reason == Refusal::openMode ? st->st_mode & 07777 : st->st_uid < anotherUser ? st->st_uid : anotherUser;
    }
    return errnoErrorBit | static_cast<DWORD>(reason) << 24 | static_cast<DWORD>(place) << 20 | found << 16 | about;
}

// The code holds no path, so the path is built again from the place and the present effective uid:
// call this as the user who met the refusal, or the message names another directory.
std::string refusalMessage(DWORD code)
{
    uid_t uid = ::geteuid();
    std::string path = pipeDirectoryPath(where(code), uid);
    const char* dir = path.c_str();
    // A path too long for the line is cut short by snprintf, which still ends the text with a
    // null.
    char line[640];
    switch (why(code)) {
    case Refusal::otherOwner:
        std::snprintf(line, sizeof line,
                      "The pipe directory %s belongs to %s, not to this user (uid %u): have it removed", dir,
                      owner(detail(code)).c_str(), static_cast<unsigned>(uid));
        break;
    case Refusal::openMode:
        // Here the low bits are the mode, not a uid, printed in octal as chmod takes it: 0755
        // shows as 0755.
        std::snprintf(line, sizeof line, "The pipe directory %s has mode %04o, not 0700: chmod 0700 %s", dir,
                      static_cast<unsigned>(detail(code)), dir);
        break;
    case Refusal::notADirectory:
        std::snprintf(line, sizeof line, "The pipe directory %s is a %s of %s, not a directory: have it removed", dir,
                      kindName(kind(code)), owner(detail(code)).c_str());
        break;
    case Refusal::interfered:
        std::snprintf(line, sizeof line,
                      "The pipe directory %s was made, removed or replaced by another process while this one used it: "
                      "stop that process",
                      dir);
        break;
    case Refusal::noProc:
        std::snprintf(line, sizeof line,
                      "The pipe directory %s is reached through /proc/self/fd, and /proc is not mounted: mount it "
                      "(mount -t proc proc /proc)",
                      dir);
        break;
    case Refusal::full:
        std::snprintf(line, sizeof line, "The filesystem of the pipe directory %s is full: free space or inodes on it",
                      dir);
        break;
    case Refusal::readOnly:
        std::snprintf(line, sizeof line,
                      "The filesystem of the pipe directory %s is mounted read-only: mount it read-write", dir);
        break;
    }
    std::string text = line;
    // The user's own places come first: a pipe directory under /tmp is
    // where the user has neither, and another user can make the name first.
    if (where(code) == Place::tmp) {
        // This string hides the function why() until the block ends. The messages above end
        // without a full stop so that this advice can follow them.
        std::string why = whyInTmp(uid);
        text += ", or give this user a home directory of its own";
        if (!why.empty())
            text += " (" + why + ")";
    }
    return text;
}

// Lets a caller compare a refusal with a portable condition. The reasons about whose directory it
// is, its mode, its kind or interference all come out as permission_denied.
boost::system::error_condition refusalCondition(DWORD code)
{
    namespace errc = boost::system::errc;
    switch (why(code)) {
    case Refusal::noProc: return errc::make_error_condition(errc::no_such_file_or_directory);
    case Refusal::full: return errc::make_error_condition(errc::no_space_on_device);
    case Refusal::readOnly: return errc::make_error_condition(errc::read_only_file_system);
    default: return errc::make_error_condition(errc::permission_denied);
    }
}

}  // namespace winpipe::detail
