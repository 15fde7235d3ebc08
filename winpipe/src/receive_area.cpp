// The receive area of a pipe end.
#include "receive_area.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace winpipe::detail {

ReceiveArea::~ReceiveArea()
{
    if (mapping_)
        ::munmap(mapping_, mappingSize_);
}

unsigned char* ReceiveArea::get()
{
    if (data_)
        return data_;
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
