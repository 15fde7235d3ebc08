// The process's handles: each names a pipe end (PipeHandle) or the pipes'
// root, \\.\pipe\ opened as a file, which is no pipe end. A handle's value
// is its slot in the table with the slot's generation, so that a closed
// handle stays invalid when its slot is used again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// A slot's state is one word, so that a lookup takes its object with one
// atomic operation: the generation of the handle it holds, the count of
// the calls using that handle, and whether the handle is still open.
struct HandleSlot {
    static constexpr std::uint64_t open = 1;
    static constexpr std::uint64_t oneUse = 2;
    static std::uint32_t generationOf(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
    static std::uint64_t usesOf(std::uint64_t state) { return (state & 0xFFFFFFFF) >> 1; }
    // Whether a state holds the handle of this value open: the state's high
    // half is the value's, and its lowest bit set.
    static bool holds(std::uint64_t state, std::uintptr_t handle)
    {
        return ((state ^ handle) >> 32) == 0 && (state & open);
    }

    std::atomic<std::uint64_t> state{0};
    std::size_t index = 0;           // its place in the table
    HandleSlot* nextFree = nullptr;  // while free, the slot freed before it
    // Written only while nobody uses the slot: set before the handle
    // opens, let go once it is closed and its last use has ended.
    HandleObject object;
};

// A handle is (generation << 32) | (slot + firstHandleSlot) << 2: the low
// bits clear, as the platform's handles have them, and small values first.
constexpr std::uintptr_t firstHandleSlot = 16;

// The slots come in blocks that stay where they are for the process's
// life, so that a lookup reaches its slot without the table's mutex: up to
// 2^24 handles, a small block at a time. The blocks' pointers are zero
// before any code runs, in memory the process never touches until they
// are used.
constexpr std::size_t handleBlockSlots = 64;
constexpr std::size_t handleBlockCount = std::size_t{1} << 18;
extern std::atomic<HandleSlot*> handleBlocks[handleBlockCount];

// Lets a closed handle's object go and gives its slot back, once its last
// use has ended.
[[gnu::cold]] void freeSlot(HandleSlot& slot);

// A handle in use by one call, found without a lock: what it names stays
// as it is until the use ends, though another thread closes the handle
// meanwhile; the last use of a closed handle lets its object go.
class HandleUse {
public:
    HandleUse() = default;
    HandleUse(HandleSlot* slot, PipeHandle* pipe) : slot_(slot), pipe_(pipe) {}
    HandleUse(HandleUse&& other) noexcept : slot_(other.slot_), pipe_(other.pipe_) { other.slot_ = nullptr; }
    HandleUse& operator=(HandleUse&&) = delete;
    ~HandleUse()
    {
        if (!slot_)
            return;
        std::uint64_t before = slot_->state.fetch_sub(HandleSlot::oneUse, std::memory_order_acq_rel);
        if (!(before & HandleSlot::open) && HandleSlot::usesOf(before) == 1)
            freeSlot(*slot_);
    }

    explicit operator bool() const { return slot_ != nullptr; }
    const HandleObject& object() const { return slot_->object; }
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

// The handle's use, found inline in every call: a handle's slot, if its
// value names one, and the use counted in its state while the state holds
// the handle open; no use for any other value.
inline HandleUse useHandle(HANDLE handle)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::uint32_t index = static_cast<std::uint32_t>(value) / 4 - firstHandleSlot;
    if ((value & 3) != 0 || index >= handleBlockCount * handleBlockSlots)
        return {};
    HandleSlot* block = handleBlocks[index / handleBlockSlots].load(std::memory_order_acquire);
    if (!block)
        return {};
    HandleSlot* slot = block + index % handleBlockSlots;
    std::uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (!HandleSlot::holds(state, value))
            return {};
    } while (!slot->state.compare_exchange_weak(state, state + HandleSlot::oneUse, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    return HandleUse(slot, slot->object.pipe.get());
}

// What the handle names, held apart from the table.
HandleObject findHandle(HANDLE handle);
// Takes the handle out of the table: what it named.
HandleObject removeHandle(HANDLE handle);

}  // namespace winpipe::detail
