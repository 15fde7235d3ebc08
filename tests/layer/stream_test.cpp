// The stream handle as an Asio I/O object: a read cancelled through its
// handler's cancellation slot or cancel() ends with ERROR_OPERATION_ABORTED
// and leaves the handle reading; a handle moved with a read pending keeps
// it; an operation's memory comes from its handler's allocator and is all
// given back; a write that the other end has no room for waits and
// completes once the message is all sent; an operation that the handle's
// access denies is denied also once another has taken its end in.
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

using winpipe::stream_handle;

// The server end in a stream handle, and its synchronous client.
struct Served {
    explicit Served(const std::string& label) : stream(io)
    {
        std::string name = uniqueName(label);
        serveWrittenAhead(stream, name);
        client = support::openClientOrThrow(name);
    }
    ~Served() { CloseHandle(client); }

    void write(std::size_t size) { ASSERT_EQ(writeMessage(client, messageBytes(size, size)), ERROR_SUCCESS); }

    boost::asio::io_context io;
    stream_handle stream;
    HANDLE client = INVALID_HANDLE_VALUE;
    Bytes buffer = Bytes(128);
};

// What a handler got, once it ran.
struct Result {
    std::optional<Piece> piece;
    auto handler()
    {
        return [this](const boost::system::error_code& error, std::size_t bytes) { piece = Piece{error, bytes}; };
    }
};

// ---- Cancelling a read that waits

struct CancelCase {
    const char* name;
    // Cancels the pending read, whose handler is bound to signal's slot.
    std::function<void(Served&, boost::asio::cancellation_signal&)> cancel;
    bool cancels;
};

void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.name;
}

const CancelCase cancelCases[] = {
    {"slot_terminal", [](Served&, auto& s) { s.emit(boost::asio::cancellation_type::terminal); }, true},
    {"slot_partial", [](Served&, auto& s) { s.emit(boost::asio::cancellation_type::partial); }, true},
    {"slot_total", [](Served&, auto& s) { s.emit(boost::asio::cancellation_type::total); }, true},
    {"slot_none", [](Served&, auto& s) { s.emit(boost::asio::cancellation_type::none); }, false},
    {"cancel", [](Served& p, auto&) { p.stream.cancel(); }, true},
    {"cancel_with_error_code",
     [](Served& p, auto&) {
         boost::system::error_code ec = winpipe::win32_error(ERROR_IO_PENDING);
         p.stream.cancel(ec);
         EXPECT_FALSE(ec) << ec.message();
     },
     true},
    {"release_cancels_and_keeps_the_handle",
     [](Served& p, auto&) {
         HANDLE server = p.stream.native_handle();
         boost::system::error_code ec;
         EXPECT_EQ(p.stream.release(ec), INVALID_HANDLE_VALUE);
         EXPECT_EQ(ec, boost::asio::error::operation_not_supported);
         EXPECT_TRUE(p.stream.is_open());
         EXPECT_EQ(p.stream.native_handle(), server);
     },
     true},
};

class CancelRead : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelRead, EndsItAbortedAndTheNextReadWorks)
{
    const CancelCase& c = GetParam();
    Served p(c.name);
    boost::asio::cancellation_signal signal;
    Result first;
    p.stream.async_read_some(boost::asio::buffer(p.buffer),
                             boost::asio::bind_cancellation_slot(signal.slot(), first.handler()));
    runReady(p.io);
    ASSERT_FALSE(first.piece) << "the read did not wait";

    c.cancel(p, signal);
    EXPECT_FALSE(first.piece) << "the read completed inside the call that cancelled it";
    runReady(p.io);
    if (!c.cancels) {
        EXPECT_FALSE(first.piece);
        p.write(10);
        runReady(p.io);
        EXPECT_EQ(first.piece, last(10));
        return;
    }
    ASSERT_EQ(first.piece, failure(ERROR_OPERATION_ABORTED));
    // The test that every Asio program makes, as on the platform.
    EXPECT_EQ(first.piece->error, boost::asio::error::operation_aborted);
    EXPECT_EQ(first.piece->error, boost::system::errc::operation_canceled);
    expectWin32Error(first.piece->error);

    // The message that comes later is the next read's, whole.
    Result next;
    p.write(10);
    p.stream.async_read_some(boost::asio::buffer(p.buffer), next.handler());
    runReady(p.io);
    EXPECT_EQ(next.piece, last(10));
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelRead, ::testing::ValuesIn(cancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// A cancellation slot emitted after its read completed cancels nothing, also
// once the handle is closed.
TEST(CancelRead, SlotEmittedAfterCompletionAndCloseDoesNothing)
{
    Served p("late-emit");
    boost::asio::cancellation_signal signal;
    Result first;
    p.write(5);
    p.stream.async_read_some(boost::asio::buffer(p.buffer),
                             boost::asio::bind_cancellation_slot(signal.slot(), first.handler()));
    runReady(p.io);
    ASSERT_EQ(first.piece, last(5));

    Result second;
    p.stream.async_read_some(boost::asio::buffer(p.buffer), second.handler());
    signal.emit(boost::asio::cancellation_type::terminal);
    runReady(p.io);
    EXPECT_FALSE(second.piece) << "a slot of a completed read cancelled the next";
    p.stream.close();
    signal.emit(boost::asio::cancellation_type::terminal);
    runReady(p.io);
    EXPECT_EQ(second.piece, failure(ERROR_BROKEN_PIPE));
}

// A read cancelled before its handle closes ends with the cancellation's
// ERROR_OPERATION_ABORTED, as on the platform, not with the closing's
// broken pipe.
TEST(CancelRead, CancelledThenClosedStaysAborted)
{
    for (bool bySlot : {false, true}) {
        Served p(bySlot ? "slot-then-close" : "cancel-then-close");
        boost::asio::cancellation_signal signal;
        Result result;
        p.stream.async_read_some(boost::asio::buffer(p.buffer),
                                 boost::asio::bind_cancellation_slot(signal.slot(), result.handler()));
        runReady(p.io);
        ASSERT_FALSE(result.piece);
        if (bySlot)
            signal.emit(boost::asio::cancellation_type::terminal);
        else
            p.stream.cancel();
        p.stream.close();
        runReady(p.io);
        EXPECT_EQ(result.piece, failure(ERROR_OPERATION_ABORTED)) << (bySlot ? "slot" : "cancel()");
    }
}

int openDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// A closed handle's pipe end is given back, descriptors and all, also while
// the cancellation signal of its last read lives on, as a coroutine's does.
TEST(CancelRead, SlotOfAClosedHandleHoldsNoDescriptor)
{
    // What a first pipe opens for good (the random names' source, say) is
    // open before the count.
    Served("slot-holds-fd-first");
    boost::asio::cancellation_signal signal;
    int before = openDescriptors();
    {
        Served p("slot-holds-fd");
        Result result;
        p.stream.async_read_some(boost::asio::buffer(p.buffer),
                                 boost::asio::bind_cancellation_slot(signal.slot(), result.handler()));
        runReady(p.io);
        p.stream.close();
        runReady(p.io);
        ASSERT_EQ(result.piece, failure(ERROR_BROKEN_PIPE));
    }
    EXPECT_EQ(openDescriptors(), before) << "the closed pipe end's descriptors are held by the slot";
}

// ---- Moving a handle with a read pending

struct MoveCase {
    const char* name;
    // Moves p's stream (with its pending read) into another handle, which
    // it returns, living in storage the case owns.
    std::function<stream_handle&(Served&, std::optional<stream_handle>&)> move;
};

void PrintTo(const MoveCase& c, std::ostream* os)
{
    *os << c.name;
}

const MoveCase moveCases[] = {
    {"construct", [](Served& p, auto& to) -> stream_handle& { return to.emplace(std::move(p.stream)); }},
    {"assign_to_closed",
     [](Served& p, auto& to) -> stream_handle& {
         to.emplace(p.io);
         *to = std::move(p.stream);
         return *to;
     }},
};

class MoveWithReadPending : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveWithReadPending, KeepsTheReadAndTheHandle)
{
    Served p(GetParam().name);
    HANDLE server = p.stream.native_handle();
    Result first;
    p.stream.async_read_some(boost::asio::buffer(p.buffer), first.handler());
    runReady(p.io);
    ASSERT_FALSE(first.piece);

    std::optional<stream_handle> storage;
    stream_handle& moved = GetParam().move(p, storage);
    EXPECT_FALSE(p.stream.is_open());
    EXPECT_EQ(p.stream.native_handle(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(moved.is_open());
    EXPECT_EQ(moved.native_handle(), server);

    p.write(10);
    runReady(p.io);
    EXPECT_EQ(first.piece, last(10));
    Result next;
    p.write(20);
    moved.async_read_some(boost::asio::buffer(p.buffer), next.handler());
    runReady(p.io);
    EXPECT_EQ(next.piece, last(20));
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveWithReadPending, ::testing::ValuesIn(moveCases),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// A handle of the io_context's own executor type, moved into the program's
// kind with its read pending, and an open handle with a read pending that
// another is moved onto: that read ends as on a closed pipe.
TEST(MoveWithReadPending, FromAnotherExecutorTypeOntoAnOpenHandle)
{
    Served onto("move-onto");
    Result ontoRead;
    onto.stream.async_read_some(boost::asio::buffer(onto.buffer), ontoRead.handler());

    std::string name = uniqueName("move-typed");
    winpipe::basic_stream_handle<boost::asio::io_context::executor_type> typed(onto.io);
    typed.assign(support::createServerOrThrow(name));
    HANDLE client = support::openClientOrThrow(name);
    Bytes buffer(128);
    Result typedRead;
    typed.async_read_some(boost::asio::buffer(buffer), typedRead.handler());
    runReady(onto.io);
    ASSERT_FALSE(ontoRead.piece);
    ASSERT_FALSE(typedRead.piece);

    onto.stream = std::move(typed);
    EXPECT_FALSE(typed.is_open());
    runReady(onto.io);
    EXPECT_EQ(ontoRead.piece, failure(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(typedRead.piece);
    ASSERT_EQ(writeMessage(client, messageBytes(0, 7)), ERROR_SUCCESS);
    runReady(onto.io);
    EXPECT_EQ(typedRead.piece, last(7));
    CloseHandle(client);
}

// ---- The handler's allocator

using support::CountingAllocator;
using support::Counts;

struct AllocatorCase {
    const char* name;
    bool waits;    // the read waits for its message
    bool writing;  // a write of the server end instead
};

void PrintTo(const AllocatorCase& c, std::ostream* os)
{
    *os << c.name;
}

const AllocatorCase allocatorCases[] = {
    {"read_that_waits", true, false},
    {"read_of_waiting_message", false, false},
    {"write", false, true},
};

class HandlerAllocator : public ::testing::TestWithParam<AllocatorCase> {};

TEST_P(HandlerAllocator, HoldsTheOperationAndIsAllGivenBack)
{
    const AllocatorCase& c = GetParam();
    Served p(c.name);
    Counts counts;
    Result result;
    Bytes message = messageBytes(0, 10);
    if (!c.waits && !c.writing)
        p.write(10);
    auto handler = boost::asio::bind_allocator(CountingAllocator<char>(&counts), result.handler());
    if (c.writing)
        p.stream.async_write_some(boost::asio::buffer(message), std::move(handler));
    else
        p.stream.async_read_some(boost::asio::buffer(p.buffer), std::move(handler));
    EXPECT_GT(counts.allocations, 0) << "the operation's memory did not come from the handler's allocator";
    runReady(p.io);
    if (c.waits) {
        EXPECT_FALSE(result.piece);
        p.write(10);
        runReady(p.io);
    }
    EXPECT_EQ(result.piece, last(10));
    EXPECT_EQ(counts.deallocations, counts.allocations);
    if (c.writing) {
        Bytes received(128);
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(p.client, received.data(), 128, &read, nullptr));
        received.resize(read);
        EXPECT_EQ(received, message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandlerAllocator, ::testing::ValuesIn(allocatorCases),
                         [](const ::testing::TestParamInfo<AllocatorCase>& info) {
                             return std::string(info.param.name);
                         });

// One block of memory for the operations of a handler and of those it
// starts: an allocation while the block is in use comes from the heap and
// is counted.
struct OneBlock {
    alignas(std::max_align_t) unsigned char memory[1024];
    bool inUse = false;
    int fromTheHeap = 0;
};

template <typename T>
struct OneBlockAllocator {
    using value_type = T;
    explicit OneBlockAllocator(OneBlock* block) : block(block) {}
    template <typename U>
    OneBlockAllocator(const OneBlockAllocator<U>& other) : block(other.block)
    {
    }
    T* allocate(std::size_t n)
    {
        if (block->inUse || n * sizeof(T) > sizeof block->memory) {
            ++block->fromTheHeap;
            return std::allocator<T>().allocate(n);
        }
        block->inUse = true;
        return reinterpret_cast<T*>(block->memory);
    }
    void deallocate(T* p, std::size_t n)
    {
        if (reinterpret_cast<unsigned char*>(p) == block->memory)
            block->inUse = false;
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const OneBlockAllocator<U>& other) const
    {
        return block == other.block;
    }
    template <typename U>
    bool operator!=(const OneBlockAllocator<U>& other) const
    {
        return block != other.block;
    }
    OneBlock* block;
};

// An operation gives its memory back before its handler runs, as Asio's do,
// so that the operation a handler starts can have the same memory: one
// block serves a read, or a write, started again from each handler.
TEST(HandlerAllocator, HasTheMemoryBackBeforeTheHandlerRuns)
{
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "writes" : "reads");
        Served p(writing ? "one-block-write" : "one-block-read");
        constexpr int rounds = 10;
        if (!writing)
            for (int i = 0; i < rounds; ++i)
                p.write(10);
        OneBlock block;
        Bytes message = messageBytes(1, 10);
        int completed = 0;
        bool freeInHandler = true;
        std::function<void()> start = [&] {
            auto handler = boost::asio::bind_allocator(OneBlockAllocator<char>(&block),
                                                       [&](const boost::system::error_code& error, std::size_t) {
                                                           EXPECT_FALSE(error) << error.message();
                                                           freeInHandler = freeInHandler && !block.inUse;
                                                           if (++completed < rounds)
                                                               start();
                                                       });
            if (writing)
                p.stream.async_write_some(boost::asio::buffer(message), std::move(handler));
            else
                p.stream.async_read_some(boost::asio::buffer(p.buffer), std::move(handler));
        };
        start();
        runReady(p.io);
        EXPECT_EQ(completed, rounds);
        EXPECT_TRUE(freeInHandler) << "a handler ran while its operation's memory was in use";
        EXPECT_EQ(block.fromTheHeap, 0) << "operations started from handlers did not get the block";
    }
}

// ---- Writes the other end has no room for

// The server end writes the largest messages until one waits for room;
// that one completes only once the client has read enough, with all its
// bytes sent, and every message arrives whole and in order. Cancelled
// instead, it ends aborted and sends nothing.
class WriteWithoutRoom : public ::testing::TestWithParam<bool> {};

TEST_P(WriteWithoutRoom, CompletesWhenAllIsSentOrCancelledSendsNothing)
{
    bool cancelling = GetParam();
    Served p(cancelling ? "no-room-cancel" : "no-room");
    std::vector<Bytes> sent;
    for (;;) {
        ASSERT_LT(sent.size(), 1000u) << "the other end never ran out of room";
        sent.push_back(messageBytes(sent.size(), 65536));
        Result result;
        p.stream.async_write_some(boost::asio::buffer(sent.back()), result.handler());
        runReady(p.io);
        if (result.piece) {
            ASSERT_EQ(result.piece, last(65536));
            continue;
        }
        // This one waits: taken back, and made again below.
        p.stream.cancel();
        runReady(p.io);
        ASSERT_EQ(result.piece, failure(ERROR_OPERATION_ABORTED));
        sent.pop_back();
        break;
    }

    // Again, now that it is known to wait.
    Result waiting;
    Bytes waitingMessage = messageBytes(sent.size(), 65536);
    p.stream.async_write_some(boost::asio::buffer(waitingMessage), waiting.handler());
    runReady(p.io);
    ASSERT_FALSE(waiting.piece) << "the write did not wait for room";
    if (cancelling) {
        p.stream.cancel();
        runReady(p.io);
        EXPECT_EQ(waiting.piece, failure(ERROR_OPERATION_ABORTED));
    } else {
        sent.push_back(waitingMessage);
    }

    // The client takes the messages; the waiting write gets its room.
    std::vector<Bytes> received;
    Bytes buffer(65536);
    for (std::size_t m = 0; m < sent.size(); ++m) {
        DWORD read = 0;
        ASSERT_TRUE(ReadFile(p.client, buffer.data(), 65536, &read, nullptr)) << GetLastError();
        received.emplace_back(buffer.begin(), buffer.begin() + read);
        runReady(p.io);
    }
    if (!cancelling) {
        EXPECT_EQ(waiting.piece, last(65536));
    }
    EXPECT_TRUE(received == sent) << "a message came changed, cut or out of order";
    EXPECT_TRUE(p.io.stopped()) << "work is left in the event loop";
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteWithoutRoom, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "cancelled" : "waited_for");
});

// ---- An operation that a client end's access denies, after one it allows

struct AccessCase {
    const char* name;
    DWORD access;  // the client end's
    bool reads;    // what the access allows: reading, else writing
};

void PrintTo(const AccessCase& c, std::ostream* os)
{
    *os << c.name;
}

const AccessCase accessCases[] = {{"read_only", GENERIC_READ, true}, {"write_only", GENERIC_WRITE, false}};

class DeniedAfterAllowed : public ::testing::TestWithParam<AccessCase> {};

// The allowed operation takes the end's socket into the event loop first,
// so that the denied one finds it there, connected.
TEST_P(DeniedAfterAllowed, IsDeniedAndTheAllowedGoesOn)
{
    const AccessCase& c = GetParam();
    const std::string name = uniqueName("access");
    HANDLE server = support::createServerOrThrow(name, support::Io::synchronous);
    HANDLE client = CreateFileA(name.c_str(), c.access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    boost::asio::io_context io;
    stream_handle stream(io, client);
    Bytes buffer(128);
    const Bytes message = messageBytes(10, 10);
    auto operate = [&](bool reading) {
        Result result;
        if (reading) {
            EXPECT_EQ(writeMessage(server, message), ERROR_SUCCESS);
            stream.async_read_some(boost::asio::buffer(buffer), result.handler());
        } else {
            stream.async_write_some(boost::asio::buffer(message), result.handler());
        }
        io.restart();
        io.run_for(std::chrono::seconds(10));
        return result.piece;
    };

    EXPECT_EQ(operate(c.reads), last(10));
    EXPECT_EQ(operate(!c.reads), failure(ERROR_ACCESS_DENIED));
    EXPECT_EQ(operate(c.reads), last(10));
    stream.close();
    CloseHandle(server);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeniedAfterAllowed, ::testing::ValuesIn(accessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A handle on a strand

// A handle whose executor is a strand, not the io_context's own, runs every
// handler in the strand: a read's that waited in the event loop, the ones
// whose pieces were already in memory, and a write's.
TEST(StrandHandle, RunsEveryHandlerInTheStrand)
{
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    stream_handle stream(strand);
    std::string name = uniqueName("strand");
    serveWrittenAhead(stream, name);
    HANDLE client = support::openClientOrThrow(name);

    Bytes buffer(128);
    std::vector<Piece> pieces;
    std::vector<bool> inStrand;
    std::function<void(const boost::system::error_code&, std::size_t)> onRead =
        [&](const boost::system::error_code& error, std::size_t bytes) {
            pieces.push_back({error, bytes});
            inStrand.push_back(strand.running_in_this_thread());
            if (error == support::moreData())
                stream.async_read_some(boost::asio::buffer(buffer), onRead);
        };
    stream.async_read_some(boost::asio::buffer(buffer), onRead);
    runReady(io);
    ASSERT_TRUE(pieces.empty());
    ASSERT_EQ(writeMessage(client, messageBytes(0, 300)), ERROR_SUCCESS);
    runReady(io);
    EXPECT_EQ(pieces, (std::vector<Piece>{more(128), more(128), last(44)}));
    EXPECT_EQ(inStrand, std::vector<bool>(pieces.size(), true));

    Result written;
    bool writtenInStrand = false;
    stream.async_write_some(boost::asio::buffer(buffer.data(), 10),
                            [&](const boost::system::error_code& error, std::size_t bytes) {
                                written.piece = Piece{error, bytes};
                                writtenInStrand = strand.running_in_this_thread();
                            });
    runReady(io);
    EXPECT_EQ(written.piece, last(10));
    EXPECT_TRUE(writtenInStrand);
    CloseHandle(client);
}

}  // namespace
}  // namespace layer
