// The process's handles: each names a pipe end (PipeHandle) or the pipes'
// root, \\.\pipe\ opened as a file, which is no pipe end. A handle's value
// is its slot in the table with the slot's generation, so that a closed
// handle stays invalid when its slot is used again.
#pragma once

#include <memory>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeHandle;

// The pipes' root: a handle of its own kind, on which the pipe calls fail.
struct PipeRoot {};

// What a handle names, as the table gives it: nothing (an invalid handle),
// the pipes' root, or a pipe end, held for as long as the caller keeps it.
struct HandleObject {
    bool root = false;
    std::shared_ptr<PipeHandle> pipe;
    explicit operator bool() const { return root || pipe; }
};

HANDLE addHandle(std::shared_ptr<PipeHandle> pipe);
HANDLE addHandle(PipeRoot);
HandleObject findHandle(HANDLE handle);
// Takes the handle out of the table: what it named.
HandleObject removeHandle(HANDLE handle);

}  // namespace winpipe::detail
