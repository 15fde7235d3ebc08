// A turn's waits.
#include "turn.hpp"

namespace winpipe::detail {

void Turn::takeWaiting()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Marked contended before each wait, so that whoever holds the turn then
    // wakes a waiter when it gives the turn; the mutex keeps that wake from
    // coming between the mark and the wait. A taker that finds the turn free
    // takes it marked so too, which at worst wakes nobody.
    while (state_.exchange(contended, std::memory_order_acquire) != free)
        given_.wait(lock);
}

void Turn::wakeOne()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    given_.notify_one();
}

}  // namespace winpipe::detail
