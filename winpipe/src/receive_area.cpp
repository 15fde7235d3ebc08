// The receive area of a pipe end.
#include "receive_area.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace winpipe::detail {
namespace {

// One area is the program's own zeroed data, which the kernel gives pages
// only where a record lands, as it does a mapping: the first end to need
// an area takes it, without a system call, and gives it back when it goes.
constexpr std::size_t ownSize = std::size_t{68} << 10;  // a record of wire.hpp's recordData past the offset
alignas(4096) unsigned char ownArea[ownSize];
std::atomic<bool> ownTaken{false};

}  // namespace

ReceiveArea::~ReceiveArea()
{
    if (mapping_ == ownArea) {
        // Its pages go back, as a mapping's would.
        ::madvise(ownArea, ownSize, MADV_DONTNEED);
        ownTaken.store(false, std::memory_order_release);
    } else if (mapping_) {
        ::munmap(mapping_, mappingSize_);
    }
}

unsigned char* ReceiveArea::reserve()
{
    if (offset + size_ <= ownSize && !ownTaken.exchange(true, std::memory_order_acquire)) {
        mapping_ = ownArea;
        mappingSize_ = ownSize;
        data_ = ownArea + offset;
        return data_;
    }
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = (offset + size_ + page - 1) / page * page;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    mapping_ = mapping;
    mappingSize_ = size;
    data_ = static_cast<unsigned char*>(mapping) + offset;
    return data_;
}

}  // namespace winpipe::detail
