// What the test programs and the reading benchmark share, on both
// platforms: pipe names of their own, both ends of a pipe made as the
// program makes them, and readers that read the server end as the program
// reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "PipeServer.hpp"
#include "platform.hpp"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// A Win32 error code in the category the platform's errors come in, as
// GetLastError gives it.
boost::system::error_code win32Error(DWORD code);
// A Win32 error code as a stream handle's operation completes with it:
// Asio's name for it, where Asio has one (operation_aborted for
// ERROR_OPERATION_ABORTED, broken_pipe, ...).
boost::system::error_code completionError(DWORD code);
// ERROR_MORE_DATA: a piece of a message that goes on.
const boost::system::error_code& moreData();

// A pipe name that no other test, run or copy of the program uses:
// \\.\pipe\<label>-<process id>-<random>-<counter>. With a label of
// lower-case letters, digits and '-', so is the whole name after the prefix.
std::string uniqueName(const std::string& label);

// "<step> <pipe> failed: <message> (error <code>)", as the program's own
// failure lines say it (failure.hpp).
std::string describeFailure(const std::string& step, const std::string& name, const boost::system::error_code& error);

// A step on a pipe that failed, said as describeFailure says it.
class PipeFailure : public std::runtime_error {
public:
    PipeFailure(const std::string& step, const std::string& name, const boost::system::error_code& error);
};

// Overlapped or synchronous I/O on a pipe end.
enum class Io { overlapped, synchronous };

// The server end, created with the program's flags, instance count, time-out
// and security attributes (serverEnd in PipeServer.hpp): overlapped, with
// the program's buffer size, unless the caller names another. Returns
// INVALID_HANDLE_VALUE with the last error set when the call fails; the last
// error is otherwise the caller's, so that a caller can tell a call that
// sets none. Throws PipeFailure when the security attributes cannot be
// built, which is no result of the call.
HANDLE createServer(const std::string& name, Io io = Io::overlapped, std::size_t bufferSize = serverEnd::bufferSize);

// The client end, opened with the program's access, sharing and flags
// (clientEnd in PipeServer.hpp): synchronous, unless the caller asks for an
// overlapped one. INVALID_HANDLE_VALUE with the last error set when the
// call fails.
HANDLE openClient(const std::string& name, Io io = Io::synchronous);

// The same, throwing PipeFailure instead of returning INVALID_HANDLE_VALUE.
HANDLE createServerOrThrow(const std::string& name, Io io = Io::overlapped,
                           std::size_t bufferSize = serverEnd::bufferSize);
HANDLE openClientOrThrow(const std::string& name, Io io = Io::synchronous);

// The server end created as createServerOrThrow creates it and registered
// with stream, which then owns it, as the program registers its own.
// Throws PipeFailure when either step fails.
void serve(platform::stream_handle& stream, const std::string& name, std::size_t bufferSize = serverEnd::bufferSize);

// Message number `index` of a run, `size` bytes long; no two messages of a
// run start with the same byte or follow the same pattern.
Bytes messageBytes(std::size_t index, std::size_t size);

// Sends one message through a client handle: ERROR_SUCCESS, the error
// WriteFile failed with, or ERROR_INVALID_PARAMETER when it wrote part of
// the message, which a message pipe never does.
DWORD writeMessage(HANDLE client, const Bytes& message);

// An allocator that counts what it allocates and gives back, for a handler
// to hand to the operations it starts.
struct Counts {
    int allocations = 0;
    int deallocations = 0;
};

template <typename T>
struct CountingAllocator {
    using value_type = T;
    explicit CountingAllocator(Counts* counts) : counts(counts) {}
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& other) : counts(other.counts)
    {
    }
    T* allocate(std::size_t n)
    {
        ++counts->allocations;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n)
    {
        ++counts->deallocations;
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>& other) const
    {
        return counts == other.counts;
    }
    template <typename U>
    bool operator!=(const CountingAllocator<U>& other) const
    {
        return counts != other.counts;
    }
    Counts* counts;
};

// One completion of a read: its error and the count it gave.
struct Piece {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

bool operator==(const Piece& a, const Piece& b);
bool operator!=(const Piece& a, const Piece& b);

// ERROR/BYTES: 0 for success, eof for Asio's end of stream, bad-descriptor
// for Asio's closed stream, the value of an error of the platform's
// category, the Win32 value for one of Asio's names of a Win32 code (which
// on Linux are errno values), and category:value for any other.
std::string describe(const boost::system::error_code& error, std::size_t bytes);
std::string describe(const Piece& piece);
std::ostream& operator<<(std::ostream& os, const Piece& piece);

// The program's read: async_read on the server end into a fixed buffer with
// transfer_at_least(1), the next read armed from the handler of the one
// before. A derived class takes each completion and says whether the next
// read is armed.
class ReadCycle {
public:
    ReadCycle(boost::asio::io_context& io, std::size_t bufferSize);
    virtual ~ReadCycle() = default;
    ReadCycle(const ReadCycle&) = delete;
    ReadCycle& operator=(const ReadCycle&) = delete;

    // Arms a read: the first, or one after the cycle has stopped.
    void arm();
    // Reads armed so far.
    std::size_t armed() const { return armed_; }

    platform::stream_handle stream;

protected:
    // Runs in the handler of read number `read` (counted from 0, in the
    // order the reads were armed), with the read's result and its bytes at
    // the start of the buffer. The next read is armed when it returns true.
    virtual bool onCompletion(std::size_t read, const boost::system::error_code& error, std::size_t bytes) = 0;
    // The size of read number `read`'s buffer: all of it, unless a derived
    // class says otherwise.
    virtual std::size_t readSize(std::size_t /*read*/) const { return buffer.size(); }
    // True in a handler that runs inside the async_read call of this
    // thread that armed its read.
    bool insideArming() const;

    Bytes buffer;

private:
    std::size_t armed_ = 0;
};

// Reads as the program does and records every completion with the bytes it
// placed in the buffer, how often each read's handler ran, handlers that
// ran inside the async_read call that armed their read, handlers that ran
// while another was running, and reads that changed their buffer past the
// bytes they reported (the buffer is filled with unreadByte before each).
class Reader : public ReadCycle {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint8_t unreadByte = 0xEE;

    Reader(boost::asio::io_context& io, std::size_t bufferSize);

    // Arms the first read, unless `reads` reads have been armed already;
    // each completion arms the next until `reads` have been armed in all
    // (counting earlier ones), and while readOn allows it.
    void start(std::size_t reads = unlimited);

    // Asked in each handler, once its completion is recorded: whether the
    // next read is armed. Unset, every completion arms one, as in the
    // program.
    std::function<bool(const Piece&)> readOn;
    // Buffer sizes of the first reads; the reads after them fill the whole
    // buffer.
    std::vector<std::size_t> firstReads;

    // The pieces of all completions so far, in order.
    std::vector<Piece> pieces() const;
    // Every byte read, in order.
    Bytes received() const;
    // The messages the pieces make up: a more-data piece continues the
    // current message, a success piece ends it, a read into no room takes
    // no part. Bytes of a message that never ended come last.
    std::vector<Bytes> messages() const;
    std::size_t completed() const { return completions_.size(); }

    // Handler runs per armed read, in the order the reads were armed.
    std::vector<int> calls() const;
    int inlineCalls() const { return inlineCalls_; }
    bool overlapped() const { return overlapped_; }
    int wrotePast() const { return wrotePast_; }

private:
    struct Completion {
        Piece piece;
        Bytes data;
        bool noRoom;  // read into a buffer of no bytes
    };

    bool onCompletion(std::size_t read, const boost::system::error_code& error, std::size_t bytes) override;
    std::size_t readSize(std::size_t read) const override;

    std::size_t reads_ = 0;
    int inlineCalls_ = 0;
    int wrotePast_ = 0;
    std::atomic<bool> running_{false};
    bool overlapped_ = false;
    std::vector<int> calls_;
    std::vector<Completion> completions_;
};

}  // namespace support
