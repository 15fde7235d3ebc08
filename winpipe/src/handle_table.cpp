// The handle table.
#include "handle_table.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pipe_handle.hpp"

namespace winpipe::detail {

// A slot's state is one word, so that a lookup takes its object with one
// atomic operation: the generation of the handle it holds, the count of
// the calls using that handle, and whether the handle is still open.
struct HandleSlot {
    static constexpr std::uint64_t open = 1;
    static constexpr std::uint64_t oneUse = 2;
    static std::uint32_t generationOf(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }
    static std::uint64_t usesOf(std::uint64_t state) { return (state & 0xFFFFFFFF) >> 1; }

    std::atomic<std::uint64_t> state{0};
    std::size_t index = 0;           // its place in the table
    HandleSlot* nextFree = nullptr;  // while free, the slot freed before it
    // Written only while nobody uses the slot: set before the handle
    // opens, let go once it is closed and its last use has ended.
    HandleObject object;
};

namespace {

// A handle is (generation << 32) | (slot + firstSlot) << 2: the low bits
// clear, as the platform's handles have them, and small values first.
constexpr std::uintptr_t firstSlot = 16;

// The slots come in blocks that stay where they are for the process's
// life, so that a lookup reaches its slot without the table's mutex: up to
// 2^24 handles, a small block at a time.
constexpr std::size_t blockSlots = 64;
constexpr std::size_t blockCount = std::size_t{1} << 18;

// Made before any code runs, so that the blocks' pointers stay in memory
// the process never touched until they are used.
struct Table {
    std::mutex mutex;  // held to add a slot's handle and to free a slot
    std::atomic<HandleSlot*> blocks[blockCount] = {};
    std::size_t slots = 0;       // made so far, in blocks
    HandleSlot* free = nullptr;  // the slot freed last
};

Table handles;

Table& table()
{
    return handles;
}

HANDLE valueOf(std::size_t slot, std::uint32_t generation)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(generation) << 32 | (slot + firstSlot) << 2);
}

HandleSlot* slotAt(Table& t, std::size_t index)
{
    HandleSlot* block = t.blocks[index / blockSlots].load(std::memory_order_acquire);
    return block ? block + index % blockSlots : nullptr;
}

// The slot a handle's value names, whatever it holds now; null for a value
// that names no slot.
HandleSlot* slotOf(Table& t, HANDLE handle)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::uintptr_t index = (value & 0xFFFFFFFF) >> 2;
    if ((value & 3) != 0 || index < firstSlot || index - firstSlot >= blockCount * blockSlots)
        return nullptr;
    return slotAt(t, index - firstSlot);
}

bool holds(std::uint64_t state, HANDLE handle)
{
    return (state & HandleSlot::open) && HandleSlot::generationOf(state) ==
                                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle) >> 32);
}

// The state of a slot whose handle closed: the next generation, not open,
// with the uses it has.
std::uint64_t nextGeneration(std::uint64_t state)
{
    std::uint32_t next = HandleSlot::generationOf(state) + 1;
    return std::uint64_t{next} << 32 | (state & 0xFFFFFFFE);
}

// Lets a closed handle's object go and gives its slot back, once nobody
// uses it.
void freeSlot(HandleSlot& slot)
{
    Table& t = table();
    HandleObject object;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        object = std::move(slot.object);
        slot.object = HandleObject();
        slot.nextFree = t.free;
        t.free = &slot;
    }
    // The pipe end goes outside the mutex: its closing may take time.
}

HANDLE add(HandleObject object)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::size_t index;
    if (t.free) {
        index = t.free->index;
        t.free = t.free->nextFree;
    } else if (t.slots < blockCount * blockSlots) {
        index = t.slots++;
        if (index % blockSlots == 0) {
            auto* block = new HandleSlot[blockSlots];
            for (std::size_t i = 0; i < blockSlots; ++i)
                block[i].index = index + i;
            t.blocks[index / blockSlots].store(block, std::memory_order_release);
        }
    } else {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    HandleSlot& slot = *slotAt(t, index);
    slot.object = std::move(object);
    std::uint32_t generation = HandleSlot::generationOf(slot.state.load(std::memory_order_relaxed));
    slot.state.store(std::uint64_t{generation} << 32 | HandleSlot::open, std::memory_order_release);
    return valueOf(index, generation);
}

}  // namespace

HandleUse::~HandleUse()
{
    if (!slot_)
        return;
    std::uint64_t before = slot_->state.fetch_sub(HandleSlot::oneUse, std::memory_order_acq_rel);
    if (!(before & HandleSlot::open) && HandleSlot::usesOf(before) == 1)
        freeSlot(*slot_);
}

const HandleObject& HandleUse::object() const
{
    return slot_->object;
}

HANDLE addHandle(std::shared_ptr<PipeHandle> pipe)
{
    HandleObject object;
    object.pipe = std::move(pipe);
    return add(std::move(object));
}

HANDLE addHandle(PipeRoot)
{
    HandleObject object;
    object.root = true;
    return add(std::move(object));
}

HandleUse useHandle(HANDLE handle)
{
    HandleSlot* slot = slotOf(table(), handle);
    if (!slot)
        return {};
    std::uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (!holds(state, handle))
            return {};
    } while (!slot->state.compare_exchange_weak(state, state + HandleSlot::oneUse, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    return HandleUse(slot, slot->object.pipe.get());
}

HandleObject findHandle(HANDLE handle)
{
    HandleUse use = useHandle(handle);
    return use ? use.object() : HandleObject();
}

HandleObject removeHandle(HANDLE handle)
{
    // Used while it closes, so that its object stays until it is copied;
    // the slot is freed as the last use ends, here or in another call.
    HandleUse use = useHandle(handle);
    if (!use)
        return {};
    // The next generation at once, so that no call finds the handle again.
    std::atomic<std::uint64_t>& state = use.slot_->state;
    std::uint64_t now = state.load(std::memory_order_relaxed);
    do {
        if (!holds(now, handle))
            return {};  // closed by another call meanwhile
    } while (
        !state.compare_exchange_weak(now, nextGeneration(now), std::memory_order_acq_rel, std::memory_order_relaxed));
    return use.object();
}

}  // namespace winpipe::detail
