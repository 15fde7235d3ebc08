// The handle table.
#include "handle_table.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include "pipe_handle.hpp"

namespace winpipe::detail {
namespace {

// A handle is (generation << 32) | (slot + firstSlot) << 2: the low bits
// clear, as the platform's handles have them, and small values first.
constexpr std::uintptr_t firstSlot = 16;

struct Slot {
    HandleObject object;
    std::uint32_t generation = 0;
};

struct Table {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<std::size_t> free;
};

Table& table()
{
    static Table handles;
    return handles;
}

HANDLE valueOf(std::size_t slot, std::uint32_t generation)
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(generation) << 32 | (slot + firstSlot) << 2);
}

// The slot of a handle whose generation is current; null for any other.
Slot* slotOf(Table& t, HANDLE handle)
{
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::uintptr_t index = (value & 0xFFFFFFFF) >> 2;
    if ((value & 3) != 0 || index < firstSlot || index - firstSlot >= t.slots.size())
        return nullptr;
    Slot& slot = t.slots[index - firstSlot];
    if (!slot.object || slot.generation != static_cast<std::uint32_t>(value >> 32))
        return nullptr;
    return &slot;
}

HANDLE add(HandleObject object)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::size_t index;
    if (t.free.empty()) {
        index = t.slots.size();
        t.slots.emplace_back();
    } else {
        index = t.free.back();
        t.free.pop_back();
    }
    Slot& slot = t.slots[index];
    slot.object = std::move(object);
    return valueOf(index, slot.generation);
}

}  // namespace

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
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* slot = slotOf(t, handle);
    return slot ? slot->object : HandleObject();
}

HandleObject removeHandle(HANDLE handle)
{
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* slot = slotOf(t, handle);
    if (!slot)
        return {};
    HandleObject object = std::move(slot->object);
    slot->object = HandleObject();
    ++slot->generation;
    t.free.push_back(static_cast<std::size_t>(slot - t.slots.data()));
    return object;
}

}  // namespace winpipe::detail
