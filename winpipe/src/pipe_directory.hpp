// A user's pipe directory and a pipe's files in it.
//
// The directory is the pipe directory at the first place that is the
// user's own (pipe_place.hpp). It is opened once, without following a
// link, checked through its descriptor (a directory of the user's with mode
// 0700), and every later step is taken through that descriptor, so that
// nothing is ever made in, changed through or followed into a directory of
// another user, whatever its path names meanwhile. A socket is bound and
// reached by its path through the held descriptor, /proc/self/fd/<n>/<name>.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "pipe_name.hpp"
#include "pipe_place.hpp"

namespace winpipe::detail {

// The pipe directory, held open for as long as a pipe end or the next call
// may use it: the process's pipe ends share one descriptor, so that their
// socket paths through it are one path.
class HeldDirectory {
public:
    HeldDirectory() = default;
    explicit HeldDirectory(std::shared_ptr<const Fd> fd) : fd_(std::move(fd)) {}
    int get() const { return fd_ ? fd_->get() : -1; }

private:
    std::shared_ptr<const Fd> fd_;
};

// The files of a pipe name in the held directory, all named after the
// pipe's file name N: the record its instances share, N.lock, and the
// socket of each instance while it listens, N.<number> with the number in
// hexadecimal, which clients connect to.
struct PipeFiles {
    HeldDirectory directory;
    Place place = Place::tmp;
    uid_t user = 0;          // the user whose directory it is, and so the pipe's
    std::string name;        // N
    std::string recordName;  // N.lock
    std::string heldPath;    // the held directory's path, /proc/self/fd/<n>

    std::string socketName(std::uint64_t number) const;
    std::string socketPath(std::uint64_t number) const { return heldPath + '/' + socketName(number); }
    // The number of a listening socket's file name; 0 for any other name.
    std::uint64_t listenNumber(const char* fileName) const;

    // The Win32 error of a step in the directory that failed with err:
    // what the layer's own codes say of the directory (its filesystem full
    // or read-only, the directory gone, /proc missing) where that is why.
    DWORD stepError(int err) const;
};

// The room for a pipe's file name in a socket address after the held
// directory's path, with any descriptor number, so that a name's file is
// the same in every process.
extern const std::size_t fileNameRoom;

// The files of a pipe name, in the user's pipe directory, which
// CreateNamedPipeA makes if it is missing: ERROR_SUCCESS, the Win32 error
// for a name that is no pipe name, or a refusal of the directory.
DWORD pipeFiles(const char* name, NameUse use, PipeFiles& files);

}  // namespace winpipe::detail
