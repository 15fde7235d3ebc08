// What a pipe handle stands for: a server end with its instance of the
// name, or a client end; the options the call that made it gave (its
// access, overlapped use, the pipe's type) and those that
// SetNamedPipeHandleState sets (the read mode and PIPE_NOWAIT); what the
// name's first instance fixed; and its connected end, which a client end
// has from the start and a server end gets when it takes a client, and
// gives up when it disconnects it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <winpipe/detail/open_pipe.hpp>
#include <winpipe/win32.hpp>

#include "fd.hpp"
#include "name_record.hpp"
#include "pipe_end.hpp"
#include "server_instance.hpp"

namespace winpipe::detail {

class PipeHandle {
public:
    struct Options {
        bool canRead = true;
        bool canWrite = true;
        bool overlapped = false;
        bool messageType = true;  // else byte type
        bool messageMode = true;  // the read mode it starts with
        bool noWait = false;      // PIPE_NOWAIT
    };

    // A server end, which takes its clients from its instance.
    PipeHandle(std::unique_ptr<ServerInstance> instance, const Options& options);
    // A client end, connected, of a pipe whose first instance fixed info
    // and whose record is held for reading.
    PipeHandle(Fd connection, const Options& options, const PipeInfo& info, Fd record);
    ~PipeHandle();

    bool isServer() const { return instance_ != nullptr; }
    bool overlapped() const { return options_.overlapped; }
    bool messageType() const { return options_.messageType; }
    bool messageMode() const { return messageMode_.load(std::memory_order_relaxed); }
    void setMessageMode(bool message) { messageMode_.store(message, std::memory_order_relaxed); }
    bool noWait() const { return noWait_.load(std::memory_order_relaxed); }
    void setNoWait(bool noWait) { noWait_.store(noWait, std::memory_order_relaxed); }
    const PipeInfo& info() const { return info_; }
    // The buffer of the reader of this end's writes: the server end's out
    // buffer for what it writes, its in buffer for what a client writes.
    std::size_t peerBuffer() const { return isServer() ? info_.outSize : info_.inSize; }
    // The count of the live instances of the pipe the handle is of: 0 once
    // its last instance has gone, whatever pipe of the name came since.
    DWORD instances() const { return NameRecord::liveInstances(record_.get()); }

    // The connected end, for a read or a write that the handle's access
    // allows: ERROR_SUCCESS with it, held for the caller; otherwise
    // ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE once the handle is closed,
    // or, for a server end that has no client and takes none now,
    // ERROR_PIPE_LISTENING while it listens and ERROR_PIPE_NOT_CONNECTED
    // after DisconnectNamedPipe.
    // A client end's connected end is the one it opened with, for its
    // whole life, and is given without the mutex.
    enum class Use { reading, writing, other };
    DWORD connection(Use use, std::shared_ptr<PipeEnd>& end);
    // The same for a caller that holds the handle, without a copy of a
    // client end's end, which the handle holds for its whole life: `end` is
    // the connected end, and `held`, a server end's, which a disconnect may
    // take from the handle meanwhile.
    DWORD connection(Use use, PipeEnd*& end, std::shared_ptr<PipeEnd>& held)
    {
        if (isServer()) {
            DWORD error = connection(use, held);
            end = held.get();
            return error;
        }
        end = end_.get();
        return allows(use) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    // The end that a write of size bytes goes through with no more checks,
    // as most writes do: a client end's connected end, which it has for its
    // whole life, when the handle's access allows writing and the message
    // fits both its reader's buffer and one record. None otherwise, and
    // none for a server end, whose end comes and goes.
    PipeEnd* endToWriteAtOnce(std::size_t size) const { return size <= atOnceBytes_ ? atOnceEnd_ : nullptr; }
    // The connected end's address, for a stream handle that holds the
    // handle to check, without a lock, that the end whose socket it
    // registered is still the one: none while no end is connected, and
    // none once the handle is closed.
    const std::atomic<const PipeEnd*>& connectedEnd() const { return current_; }
    bool allows(Use use) const
    {
        return (use != Use::reading || options_.canRead) && (use != Use::writing || options_.canWrite);
    }
    // The end that is connected now, if any, without taking a client.
    std::shared_ptr<PipeEnd> connected() const;
    // A client end that its server end disconnected: it has no pipe left to
    // ask of.
    bool disconnectedClient() const;

    // ConnectNamedPipe: ERROR_SUCCESS once a client comes, with wait; else
    // ERROR_IO_PENDING while none has. ERROR_PIPE_CONNECTED when a client
    // came before the call, ERROR_NO_DATA when it came and went,
    // ERROR_PIPE_LISTENING with PIPE_NOWAIT, ERROR_INVALID_FUNCTION on a
    // client end, ERROR_HANDLES_CLOSED when the handle closes under it.
    DWORD connect(bool wait);
    // A server end's listening socket, held, while it listens.
    std::shared_ptr<const Fd> listening() const { return instance_ ? instance_->listener() : nullptr; }

    // DisconnectNamedPipe: the client's side of the connection ends, and
    // the instance listens no more until the next ConnectNamedPipe.
    DWORD disconnect();

    // The process at each end, as the connection's peer credentials give
    // it: the last client's for a server end, 0 before its first.
    pid_t clientProcessId();
    pid_t serverProcessId() const;

    // Marks the handle as owned by a stream handle, whose state it knows
    // for an overlapped ConnectNamedPipe; false if it already is owned.
    bool claim(const std::shared_ptr<OpenPipe>& owner);
    std::shared_ptr<OpenPipe> owner() const;

    // CloseHandle: the pipe ends for both ends at once. A call running on
    // another thread still finds what it uses open.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    // Takes a client from the instance, with the mutex held.
    DWORD takeClient();
    // Makes end the connected end, or none, with the mutex held (a client
    // end's, once, as it is made).
    void setEnd(std::shared_ptr<PipeEnd> end);

    const Options options_;
    std::unique_ptr<ServerInstance> instance_;
    const PipeInfo info_;
    const Fd record_;
    std::atomic<bool> messageMode_;
    std::atomic<bool> noWait_;

    // Held while the end is connected, given up or the handle closed.
    mutable std::mutex mutex_;
    std::shared_ptr<PipeEnd> end_;
    std::atomic<const PipeEnd*> current_{nullptr};  // end_, as connectedEnd gives it; none once closed
    // What endToWriteAtOnce gives, set as a client end is made.
    PipeEnd* atOnceEnd_ = nullptr;
    std::size_t atOnceBytes_ = 0;
    pid_t peerProcess_ = 0;
    std::atomic<bool> closed_{false};
    bool claimed_ = false;
    std::weak_ptr<OpenPipe> owner_;
};

}  // namespace winpipe::detail
