// An open stream handle's state: the pipe handle it owns, its connected
// end's socket as the reactor knows it, and why its operations ended. The
// stream handle holds it, and so do its pending operations and the
// cancellation handlers of their slots, which may outlive the stream handle:
// an operation that completes after the handle closed reads it to tell
// broken pipe from aborted.
#pragma once

#include <atomic>
#include <memory>

// The scheduler first: the reactor's header needs it declared.
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/reactor.hpp>

#include <winpipe/win32.hpp>

namespace winpipe::detail {

class PipeEnd;
class PipeHandle;

// The two kinds of operation, as the reactor and the endings count them.
enum OpDirection { readOp = 0, writeOp = 1 };

// Why a stream handle's pending operations ended: closing the handle ends
// them as the platform ends operations on a pipe that closes, with
// ERROR_BROKEN_PIPE; cancel() or an operation's cancellation slot, with
// ERROR_OPERATION_ABORTED, also when the handle closes afterwards.
class Endings {
public:
    // What an operation takes when it starts: the cancel() calls so far,
    // and, when it has a cancellation slot, a number of its own.
    struct Mark {
        unsigned cancels = 0;
        unsigned number = 0;  // 0: no slot
    };

    Mark starting(bool withSlot)
    {
        return {cancels_.load(std::memory_order_relaxed),
                withSlot ? numbered_.fetch_add(1, std::memory_order_relaxed) + 1 : 0};
    }
    void cancelAll() { cancels_.fetch_add(1, std::memory_order_relaxed); }
    void cancelOne(OpDirection direction, unsigned number) { slotCancelled_[direction].store(number); }
    void closing() { closed_.store(true); }

    // The error of an operation that the reactor ended.
    DWORD endedWith(OpDirection direction, const Mark& mark) const
    {
        bool cancelled = mark.cancels != cancels_.load(std::memory_order_relaxed) ||
                         (mark.number != 0 && slotCancelled_[direction].load() == mark.number);
        return closed_.load() && !cancelled ? ERROR_BROKEN_PIPE : ERROR_OPERATION_ABORTED;
    }

private:
    std::atomic<unsigned> cancels_{0};
    std::atomic<unsigned> numbered_{0};
    std::atomic<unsigned> slotCancelled_[2] = {0, 0};
    std::atomic<bool> closed_{false};
};

struct OpenPipe {
    // Its shared owners (the stream handle, its operations' cancellation
    // handlers, a connect that waits) hold it together as one hold, and each
    // pending operation as one more (OpenPipeHold), which costs an
    // operation one atomic step to take and one to give: less than a copy
    // of the shared pointer. The last hold given deletes it.
    static std::shared_ptr<OpenPipe> make()
    {
        return std::shared_ptr<OpenPipe>(new OpenPipe, [](OpenPipe* open) { open->give(); });
    }
    void take() { holds_.fetch_add(1, std::memory_order_relaxed); }
    void give()
    {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Whether an operation holds it: one waits in the reactor, or its
    // completion has yet to run.
    bool operationHeld() const { return holds_.load(std::memory_order_acquire) != 1; }

    std::shared_ptr<PipeHandle> pipe;  // none once the stream handle closed
    HANDLE handle = INVALID_HANDLE_VALUE;
    boost::asio::detail::reactor* reactor = nullptr;
    // The connected end whose socket is registered, kept for as long as
    // it is: a server end's changes when it disconnects and connects again.
    std::shared_ptr<PipeEnd> end;
    int descriptor = -1;
    // What an operation's start checks first, without a call into the pipe
    // handle: its connected end as it changes, none once the handle is
    // closed (PipeHandle::connectedEnd), and whether its access allows
    // each kind of operation. Set as the stream handle takes the handle.
    const std::atomic<const PipeEnd*>* connected = nullptr;
    // Whether the registered end kept the rest of a record that a read may
    // take without a receive (PipeEnd::kept), set with the end.
    const std::atomic<bool>* kept = nullptr;
    bool allowed[2] = {false, false};
    boost::asio::detail::reactor::per_descriptor_data reactorData = nullptr;
    // A server end's listening socket while an overlapped ConnectNamedPipe
    // waits on it.
    int listenerDescriptor = -1;
    boost::asio::detail::reactor::per_descriptor_data listenerData = nullptr;
    Endings endings;

private:
    OpenPipe() = default;
    ~OpenPipe() = default;

    std::atomic<unsigned> holds_{1};  // the shared owners' one
};

// An operation's hold on its handle's state, from its start in the reactor
// to its end.
class OpenPipeHold {
public:
    OpenPipeHold() = default;
    OpenPipeHold(const OpenPipeHold&) = delete;
    OpenPipeHold& operator=(const OpenPipeHold&) = delete;
    ~OpenPipeHold()
    {
        if (open_)
            open_->give();
    }

    // Takes the hold, once, on a state that its caller holds.
    void take(OpenPipe& open)
    {
        open.take();
        open_ = &open;
    }

    explicit operator bool() const { return open_ != nullptr; }
    OpenPipe& operator*() const { return *open_; }
    OpenPipe* operator->() const { return open_; }

private:
    OpenPipe* open_ = nullptr;
};

}  // namespace winpipe::detail
