// The places where a user's pipe directory may be, in the order they are
// tried: the user's runtime directory (/run/user/<uid>, the user's with mode
// 0700), the user's home (the user's, with no write access for group or
// others), and /tmp. No other user can make or hold the first two first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "fd.hpp"

namespace winpipe::detail {

enum class Place { runtime = 1, home = 2, tmp = 3 };

// A place that the user owns, held: the directory the pipe directory is
// in, and its name there.
struct HeldPlace {
    Place place;
    Fd parent;
    std::string name;
};

// The first place that is the user's own; /tmp when neither is. An
// invalid parent, with errno, when even /tmp cannot be opened.
HeldPlace firstPlace(uid_t uid);

// Whether the directory a place is in, as st describes it, is one the
// user's pipe directory may be in.
bool isUsable(Place place, const struct stat& st, uid_t uid);

// True while the user has a usable runtime directory.
bool hasRuntimeDirectory(uid_t uid);

// The pipe directory's path at a place, for messages.
std::string pipeDirectoryPath(Place place, uid_t uid);

// Why neither the runtime directory nor the home holds the user's pipes,
// for the message of a refusal under /tmp: what is wrong with each and how
// to mend it.
std::string whyInTmp(uid_t uid);

}  // namespace winpipe::detail
