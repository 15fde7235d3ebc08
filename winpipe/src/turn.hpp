// A turn that one holder has at a time, as a mutex is held, but that its
// holder may give back on another thread than the one it took it on: a
// writer's turn to send lasts across the tries of its operation, which any
// thread of the event loop makes. Taken and given with nobody waiting, it
// costs one atomic operation each way; only a taker that waits, and the
// giver it waits for, use the mutex and the condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace winpipe::detail {

class Turn {
public:
    // Takes the turn, waiting while another holder has it; without wait,
    // false instead of waiting.
    bool take(bool wait)
    {
        int expected = free;
        if (state_.compare_exchange_strong(expected, taken, std::memory_order_acquire))
            return true;
        if (wait)
            takeWaiting();
        return wait;
    }

    void give()
    {
        if (state_.exchange(free, std::memory_order_release) == contended)
            wakeOne();
    }

    // As a lock of one thread's own (std::lock_guard).
    void lock() { take(true); }
    void unlock() { give(); }

private:
    // free, taken, or taken while a taker may wait: its giver wakes one.
    enum State : int { free, taken, contended };

    void takeWaiting();
    void wakeOne();

    std::atomic<int> state_{free};
    std::mutex mutex_;
    std::condition_variable given_;
};

}  // namespace winpipe::detail
