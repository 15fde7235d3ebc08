// Why a user's pipe directory cannot be used, as one of the layer's own
// Win32 codes (own_code.hpp), whose message names the directory, what is
// wrong with it and how to mend it.
#pragma once

#include <sys/stat.h>

#include <string>

#include <boost/system/error_code.hpp>

#include <winpipe/win32.hpp>

#include "pipe_place.hpp"

namespace winpipe::detail {

enum class Refusal : DWORD {
    otherOwner = 1,     // a directory of another user
    openMode = 2,       // a directory of the user's with another mode than 0700
    notADirectory = 3,  // a link, a file, a fifo, ...
    interfered = 4,     // made, removed or replaced by another process meanwhile
    noProc = 5,         // /proc, through which the directory is reached, is not mounted
    full = 6,           // its filesystem has no space or inode left
    readOnly = 7,       // its filesystem is mounted read-only
};

// The code of a refusal at a place; st describes what was found there
// (its kind, its owner or, for openMode, its mode), when it matters.
DWORD refusalCode(Refusal why, Place where, const struct stat* st = nullptr);

// The message and the condition of a refusal's code.
std::string refusalMessage(DWORD code);
boost::system::error_condition refusalCondition(DWORD code);

}  // namespace winpipe::detail
