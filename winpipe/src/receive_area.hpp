// Where a pipe end receives the part of a record that does not fit the
// reader's buffer: memory of its own that holds one record's data, reserved
// by the first receive into a buffer smaller than that (the first end's in
// the program's zeroed data, a later one's mapped), and given memory by the
// kernel only where a record lands, so that a reader whose buffer takes its
// records whole never touches it.
//
// It starts 64 bytes past a page: a destination 1 to 31 bytes past a page
// makes the kernel's copy of a long record more than twice as slow here.
#pragma once

#include <cstddef>

namespace winpipe::detail {

class ReceiveArea {
public:
    explicit ReceiveArea(std::size_t size) : size_(size) {}
    ReceiveArea(const ReceiveArea&) = delete;
    ReceiveArea& operator=(const ReceiveArea&) = delete;
    ~ReceiveArea();

    // The area, reserved on first use; null, with errno, when it cannot be.
    unsigned char* get() { return data_ ? data_ : reserve(); }
    std::size_t size() const { return size_; }

private:
    unsigned char* reserve();

    static constexpr std::size_t offset = 64;

    std::size_t size_;
    unsigned char* data_ = nullptr;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

}  // namespace winpipe::detail
