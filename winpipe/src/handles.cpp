// The process's handle table, CloseHandle, the calling thread's last error,
// and owned descriptors.
#include <unistd.h>

#include <cstdint>
#include <unordered_map>

#include "pipe.hpp"

namespace winpipe::detail {

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Handle values are never reused, so a closed handle stays invalid.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Pipe>> pipes;
    std::uintptr_t next = 0x40;
};

HandleTable& table()
{
    static HandleTable handles;
    return handles;
}

}  // namespace

HANDLE addHandle(std::shared_ptr<Pipe> pipe)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::uintptr_t value = t.next;
    t.next += 4;
    t.pipes.emplace(value, std::move(pipe));
    return reinterpret_cast<HANDLE>(value);
}

std::vector<std::shared_ptr<Pipe>> allPipes()
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::shared_ptr<Pipe>> pipes;
    pipes.reserve(t.pipes.size());
    for (const auto& entry : t.pipes)
        pipes.push_back(entry.second);
    return pipes;
}

std::shared_ptr<Pipe> findHandle(HANDLE handle)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.pipes.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == t.pipes.end() ? nullptr : it->second;
}

std::shared_ptr<Pipe> removeHandle(HANDLE handle)
{
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.pipes.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.pipes.end())
        return nullptr;
    std::shared_ptr<Pipe> pipe = std::move(it->second);
    t.pipes.erase(it);
    return pipe;
}

std::shared_ptr<Pipe> transferPipe(HANDLE handle, const void* buffer, DWORD size, LPOVERLAPPED overlapped,
                                   DWORD nullBuffer, LPDWORD transferred)
{
    if (transferred)
        *transferred = 0;
    std::shared_ptr<Pipe> pipe = findHandle(handle);
    DWORD error = ERROR_SUCCESS;
    if (!pipe)
        error = ERROR_INVALID_HANDLE;
    else if (buffer == nullptr && size != 0)
        error = nullBuffer;
    else if (overlapped)
        error = ERROR_INVALID_PARAMETER;
    if (error == ERROR_SUCCESS)
        return pipe;
    SetLastError(error);
    return nullptr;
}

std::shared_ptr<Pipe> claimPipe(HANDLE handle, DWORD& error)
{
    // INVALID_HANDLE_VALUE is the current process's own handle on the
    // platform: a valid handle, but not one of a file.
    if (handle == INVALID_HANDLE_VALUE) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::shared_ptr<Pipe> pipe = findHandle(handle);
    if (!pipe) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // Only a handle opened for overlapped I/O goes with a completion port.
    if (!pipe->overlapped() || !pipe->claim()) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return pipe;
}

}  // namespace winpipe::detail

using namespace winpipe::detail;

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD dwErrCode)
{
    lastError = dwErrCode;
}

BOOL CloseHandle(HANDLE hObject)
{
    // The current process's own handle on the platform: closing it does
    // nothing, and succeeds.
    if (hObject == INVALID_HANDLE_VALUE)
        return TRUE;
    std::shared_ptr<Pipe> pipe = removeHandle(hObject);
    if (!pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pipe->close();
    return TRUE;
}
