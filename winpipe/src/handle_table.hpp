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

struct HandleSlot;

// A handle in use by one call, found without a lock: what it names stays
// as it is until the use ends, though another thread closes the handle
// meanwhile; the last use of a closed handle lets its object go.
class HandleUse {
public:
    HandleUse() = default;
    HandleUse(HandleSlot* slot, PipeHandle* pipe) : slot_(slot), pipe_(pipe) {}
    HandleUse(HandleUse&& other) noexcept : slot_(other.slot_), pipe_(other.pipe_) { other.slot_ = nullptr; }
    HandleUse& operator=(HandleUse&&) = delete;
    ~HandleUse();

    explicit operator bool() const { return slot_ != nullptr; }
    const HandleObject& object() const;
    // The pipe end, none for an invalid handle or the pipes' root.
    PipeHandle* pipe() const { return pipe_; }

private:
    friend HandleObject removeHandle(HANDLE handle);
    HandleSlot* slot_ = nullptr;
    PipeHandle* pipe_ = nullptr;
};

// A new handle; INVALID_HANDLE_VALUE, with the last error set, once the
// table is full.
HANDLE addHandle(std::shared_ptr<PipeHandle> pipe);
HANDLE addHandle(PipeRoot);
HandleUse useHandle(HANDLE handle);
// What the handle names, held apart from the table.
HandleObject findHandle(HANDLE handle);
// Takes the handle out of the table: what it named.
HandleObject removeHandle(HANDLE handle);

}  // namespace winpipe::detail
