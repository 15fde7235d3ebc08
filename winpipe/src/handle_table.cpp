// The handle table.
#include "handle_table.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pipe_handle.hpp"

namespace winpipe::detail {

std::atomic<HandleSlot*> handleBlocks[handleBlockCount] = {};

namespace {

struct Table {
    std::mutex mutex;            // held to add a slot's handle and to free a slot
    std::size_t slots = 0;       // made so far, in blocks of handleBlockSlots
    HandleSlot* free = nullptr;  // the slot freed last
};

Table handles;

Table& table()
{
    return handles;
}

HANDLE valueOf(std::size_t slot, std::uint32_t generation)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(generation) << 32 | (slot + firstHandleSlot) << 2);
}

HandleSlot& slotAt(std::size_t index)
{
    return handleBlocks[index / handleBlockSlots].load(std::memory_order_relaxed)[index % handleBlockSlots];
}

// The state of a slot whose handle closed: the next generation, not open,
// with the uses it has.
std::uint64_t nextGeneration(std::uint64_t state)
{
    std::uint32_t next = HandleSlot::generationOf(state) + 1;
    return std::uint64_t{next} << 32 | (state & 0xFFFFFFFE);
}

HANDLE add(HandleObject object)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::size_t index;
    if (t.free) {
        index = t.free->index;
        t.free = t.free->nextFree;
    } else if (t.slots < handleBlockCount * handleBlockSlots) {
        index = t.slots++;
        if (index % handleBlockSlots == 0) {
            auto* block = new HandleSlot[handleBlockSlots];
            for (std::size_t i = 0; i < handleBlockSlots; ++i)
                block[i].index = index + i;
            handleBlocks[index / handleBlockSlots].store(block, std::memory_order_release);
        }
    } else {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    HandleSlot& slot = slotAt(index);
    slot.object = std::move(object);
    std::uint32_t generation = HandleSlot::generationOf(slot.state.load(std::memory_order_relaxed));
    slot.state.store(std::uint64_t{generation} << 32 | HandleSlot::open, std::memory_order_release);
    return valueOf(index, generation);
}

}  // namespace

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
        if (!HandleSlot::holds(now, reinterpret_cast<std::uintptr_t>(handle)))
            return {};  // closed by another call meanwhile
    } while (
        !state.compare_exchange_weak(now, nextGeneration(now), std::memory_order_acq_rel, std::memory_order_relaxed));
    return use.object();
}

}  // namespace winpipe::detail
