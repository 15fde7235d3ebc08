// What a pipe handle stands for: a server end with its instance of the
// name, or a client end; the options the call that made it gave (its
// access, overlapped use, the pipe's type) and those that
// SetNamedPipeHandleState sets (the read mode and PIPE_NOWAIT); and its
// connected end, which a client end has from the start and a server end
// gets when it takes its client.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "pipe_end.hpp"
#include "server_instance.hpp"

namespace winpipe::detail {

class PipeHandle {
public:
    struct Options {
        bool canRead = true;
        bool canWrite = true;
        bool overlapped = false;
        bool messageType = true;  // else byte type, read in byte mode only
        bool messageMode = true;  // the read mode it starts with
    };

    // A server end, which takes its client from its instance.
    PipeHandle(std::unique_ptr<ServerInstance> instance, const Options& options);
    // A client end, connected.
    PipeHandle(Fd connection, const Options& options);
    ~PipeHandle();

    bool isServer() const { return instance_ != nullptr; }
    bool overlapped() const { return options_.overlapped; }
    bool messageType() const { return options_.messageType; }
    bool messageMode() const { return messageMode_.load(std::memory_order_relaxed); }
    void setMessageMode(bool message) { messageMode_.store(message, std::memory_order_relaxed); }
    bool noWait() const { return noWait_.load(std::memory_order_relaxed); }
    void setNoWait(bool noWait) { noWait_.store(noWait, std::memory_order_relaxed); }

    // The connected end, for a read or a write that the handle's access
    // allows: ERROR_SUCCESS with it, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE
    // once the handle is closed, or, for a server end that has not taken a
    // client yet and takes none now, the instance's error
    // (ERROR_PIPE_LISTENING). The end stays for as long as the handle lives.
    enum class Use { reading, writing, other };
    DWORD connection(Use use, PipeEnd*& end);

    // True when the other end has closed (a client end sees its server end
    // go; the server end keeps its instance).
    bool peerGone() const;

    // Marks the handle as owned by a stream handle; false if it already is.
    bool claim();

    // CloseHandle: the pipe ends for both ends at once. A call running on
    // another thread still finds what it uses open.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    const Options options_;
    std::unique_ptr<ServerInstance> instance_;
    std::atomic<bool> messageMode_;
    std::atomic<bool> noWait_{false};

    // Held while the end is connected or the handle closed.
    std::mutex mutex_;
    std::unique_ptr<PipeEnd> end_;
    std::atomic<PipeEnd*> connected_{nullptr};  // end_, once there is one
    std::atomic<bool> closed_{false};
    bool claimed_ = false;
};

}  // namespace winpipe::detail
