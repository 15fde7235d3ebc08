// Messages per second read through the pipe layer, against what a Linux user
// of Boost.Asio would read the same messages with. One source for Linux (the
// winpipe layer) and Windows (Win32 pipes and Boost.Asio's
// windows::stream_handle), through src/platform.hpp.
//
// Every side has one writer thread sending the messages, every byte 0x2A,
// and reads them on an io_context with the read re-armed from its handler,
// into a 64 KiB buffer or into a buffer of the piece size:
//
//   layer      The program's read: WriteFile on the client end, opened as
//              the program opens it; the server end, created with the
//              program's flags and buffers that hold a whole message, read with
//              async_read and transfer_at_least(1), so that a message longer
//              than the piece comes in pieces: more-data, ..., success;
//              whole messages with the stream handle's async_read_some.
//   seqpacket  (Linux) Boost.Asio's own message socket,
//              generic::seq_packet_protocol::socket, on a socketpair(AF_UNIX,
//              SOCK_SEQPACKET): the writer's send, async_receive of one
//              whole message.
//   stream     (Linux) Boost.Asio's local::stream_protocol::socket on a
//              socketpair, read as the layer is: a byte stream, whose read
//              may take the bytes of several messages.
//   ideal      (Linux) The layer's design with nothing else: a
//              SOCK_SEQPACKET socketpair, one recv per message into a buffer
//              of the largest message, pieces handed out from memory, every
//              completion through the io_context as the layer gives it.
//
// The benchmarks are named SIDE/message:BYTES/piece:BYTES; one iteration is
// one message. items_per_second is messages per second of wall time, the
// counter completions the handler's calls per second, and the counters
// message and piece say the sizes again. bench/run_bench.py
// runs them with repetitions, randomly interleaved, and pairs the sides'
// repetitions by their index.
//
// With --messages=N (before Google Benchmark's own options) every benchmark
// run reads exactly N messages once, however long that takes: what
// bench/run_bench.py counts instructions over, under callgrind.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "pipe_support.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#endif

namespace {

// The largest message a pipe carries, and the buffer whole messages are
// read into.
constexpr std::size_t largest = 65536;

// Set when any measurement fails: the exit status tells a smoke run.
std::atomic<bool> anyFailed{false};

void fail(benchmark::State& state, const std::string& why)
{
    anyFailed = true;
    state.SkipWithError(why.c_str());
}

// Where a side reads into, starting on a page: the kernel copies a large
// message from pages of its own, and a destination 1 to 31 bytes past a page
// boundary, where a 64 KiB block of the heap lands, makes that copy more
// than twice as slow here. Every side gets the same start.
struct Destination {
    static constexpr std::align_val_t page{4096};
    struct Free {
        void operator()(unsigned char* p) const { ::operator delete[](p, page); }
    };
    explicit Destination(std::size_t size)
        : bytes(static_cast<unsigned char*>(::operator new[](size, page))), size(size)
    {
    }
    boost::asio::mutable_buffer buffer() { return {bytes.get(), size}; }
    std::unique_ptr<unsigned char[], Free> bytes;
    std::size_t size;
};

// One turn of the event loop: one copy of the scheduler's code that every
// side runs. Inlined into each side's loop, it was inlined whole into one
// side's and not into another's, as the compiler judged each, which moved
// a side's count by some 40 instructions a message.
[[gnu::noinline]] std::size_t runOne(boost::asio::io_context& io)
{
    return io.run_one();
}

// The read of one side, re-armed from its handler, counting what it took.
// Stream reads in pieces as the program reads, with async_read and
// transfer_at_least(1); whole messages, into the largest buffer, with its
// own one operation, async_read_some, as the message socket's are read
// with its async_receive (Receive), which no composed read wraps. Either
// way one completion takes one message or piece.
template <typename Stream>
struct StreamRead {
    template <typename Handler>
    void start(Stream& stream, boost::asio::mutable_buffer buffer, Handler handler)
    {
        if (buffer.size() == largest)
            stream.async_read_some(buffer, std::move(handler));
        else
            boost::asio::async_read(stream, buffer, boost::asio::transfer_at_least(1), std::move(handler));
    }
};

template <typename Stream, typename Read = StreamRead<Stream>>
class Reader {
public:
    Reader(boost::asio::io_context& io, std::size_t piece) : stream(io), destination(piece) {}

    void start()
    {
        read.start(stream, destination.buffer(), [this](const boost::system::error_code& error, std::size_t n) {
            bytes += n;
            ++completions;
            if (!error || error == support::moreData())
                start();
            else
                failure = error;
        });
    }

    // One run_one() may complete several pieces, so the loop counts bytes.
    void readLoop(benchmark::State& state, boost::asio::io_context& io, std::size_t message)
    {
        start();
        std::uint64_t target = 0;
        for (auto _ : state) {
            target += message;
            while (bytes < target && !failure && runOne(io) != 0) {
            }
            if (bytes < target) {
                fail(state, "read failed: " + failure.message());
                break;
            }
        }
    }

    void finish(benchmark::State& state, std::size_t message, bool writeFailed)
    {
        if (writeFailed)
            fail(state, "the writer failed");
        else if (bytes != static_cast<std::uint64_t>(state.iterations()) * message)
            fail(state, "the bytes read differ from the bytes written");
        state.SetItemsProcessed(state.iterations());
        state.counters["completions"] =
            benchmark::Counter(static_cast<double>(completions), benchmark::Counter::kIsRate);
        state.counters["message"] = static_cast<double>(message);
        state.counters["piece"] = static_cast<double>(destination.size);
    }

    Stream stream;
    Read read;
    Destination destination;
    std::uint64_t bytes = 0;
    std::uint64_t completions = 0;
    boost::system::error_code failure;
};

std::size_t messageSize(const benchmark::State& state)
{
    return static_cast<std::size_t>(state.range(0));
}
std::size_t pieceSize(const benchmark::State& state)
{
    return static_cast<std::size_t>(state.range(1));
}

void readThroughLayer(benchmark::State& state)
{
    const std::size_t message = messageSize(state), piece = pieceSize(state);
    HANDLE client = INVALID_HANDLE_VALUE;
    boost::asio::io_context io;
    Reader<platform::stream_handle> reader(io, piece);
    try {
        const std::string name = support::uniqueName("bench");
        // Buffers of the message's size: a write longer than the pipe's
        // buffer is done only once the reader has taken it, as on the
        // platform, and the writer's waiting for each message would be
        // measured instead of the reads.
        support::serve(reader.stream, name, std::max(message, piece));
        client = support::openClientOrThrow(name);
    } catch (const support::PipeFailure& e) {
        fail(state, e.what());
        return;
    }

    std::atomic<bool> writeFailed{false};
    std::thread writer([&, count = state.max_iterations] {
        // One WriteFile of each message, as the other sides make one send.
        const support::Bytes bytes(message, 0x2A);
        const DWORD size = static_cast<DWORD>(message);
        DWORD written = 0;
        for (benchmark::IterationCount i = 0; i < count && !writeFailed; ++i)
            writeFailed = !WriteFile(client, bytes.data(), size, &written, nullptr) || written != size;
    });
    reader.readLoop(state, io, message);
    // Closing the server end first frees a writer that is still blocked.
    boost::system::error_code ignored;
    reader.stream.close(ignored);
    writer.join();
    CloseHandle(client);
    reader.finish(state, message, writeFailed);
}

#if !defined(_WIN32)

// Both ends of a socketpair, with the kernel's default buffers, as the
// layer's sockets have them; false, with the measurement failed, if there
// is none.
bool socketPair(benchmark::State& state, int type, int ends[2])
{
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0)
        return true;
    fail(state, std::string("socketpair failed: ") + std::strerror(errno));
    return false;
}

// The writer of the sides on a socketpair: one send of each message.
std::thread sendMessages(int fd, std::size_t size, benchmark::IterationCount count, std::atomic<bool>& failed)
{
    return std::thread([=, &failed] {
        const std::vector<std::uint8_t> message(size, 0x2A);
        for (benchmark::IterationCount i = 0; i < count && !failed; ++i)
            failed = ::send(fd, message.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size);
    });
}

using SeqPacket = boost::asio::generic::seq_packet_protocol::socket;

struct Receive {
    template <typename Handler>
    void start(SeqPacket& socket, boost::asio::mutable_buffer buffer, Handler handler)
    {
        socket.async_receive(buffer, flags, std::move(handler));
    }
    boost::asio::socket_base::message_flags flags = 0;
};

void readThroughSeqPacket(benchmark::State& state)
{
    const std::size_t message = messageSize(state);
    int ends[2];
    if (!socketPair(state, SOCK_SEQPACKET, ends))
        return;
    boost::asio::io_context io;
    Reader<SeqPacket, Receive> reader(io, pieceSize(state));
    reader.stream.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), ends[0]);
    std::atomic<bool> writeFailed{false};
    std::thread writer = sendMessages(ends[1], message, state.max_iterations, writeFailed);
    reader.readLoop(state, io, message);
    boost::system::error_code ignored;
    reader.stream.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    writer.join();
    ::close(ends[1]);
    reader.finish(state, message, writeFailed);
}

void readThroughStream(benchmark::State& state)
{
    const std::size_t message = messageSize(state);
    int ends[2];
    if (!socketPair(state, SOCK_STREAM, ends))
        return;
    boost::asio::io_context io;
    Reader<boost::asio::local::stream_protocol::socket> reader(io, pieceSize(state));
    boost::asio::local::stream_protocol::socket writerEnd(io);
    reader.stream.assign(boost::asio::local::stream_protocol(), ends[0]);
    writerEnd.assign(boost::asio::local::stream_protocol(), ends[1]);

    std::atomic<bool> writeFailed{false};
    std::thread writer([&, count = state.max_iterations] {
        const std::vector<std::uint8_t> bytes(message, 0x2A);
        boost::system::error_code ec;
        for (benchmark::IterationCount i = 0; i < count && !ec; ++i)
            boost::asio::write(writerEnd, boost::asio::buffer(bytes), ec);
        writeFailed = static_cast<bool>(ec);
    });
    reader.readLoop(state, io, message);
    // The writer may still be blocked on a full queue if the reader failed.
    boost::system::error_code ignored;
    reader.stream.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    writer.join();
    reader.finish(state, message, writeFailed);
}

// The layer's design with nothing else: each message received with one recv
// into a page-aligned buffer that holds the largest message, handed out in
// pieces from memory, every completion through the io_context's own
// executor (deferred when it continues a composed read, posted otherwise,
// dispatched after a wait), as the layer's completions reach their
// handlers. No marker byte, no handle, no lock, no peek at the length.
class IdealStream {
public:
    using executor_type = boost::asio::io_context::executor_type;

    explicit IdealStream(boost::asio::io_context& io) : socket_(io), io_(io), message_(largest) {}

    void assign(int fd) { socket_.assign(fd); }
    void close() { socket_.close(); }
    executor_type get_executor() noexcept { return io_.get_executor(); }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) { read(buffer, std::move(handler), true); }, token,
            boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
    }

private:
    template <typename Handler>
    void read(boost::asio::mutable_buffer buffer, Handler handler, bool starting)
    {
        if (next_ == end_) {
            ssize_t n = ::recv(socket_.native_handle(), message_.bytes.get(), largest, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                socket_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   [this, buffer,
                                    handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                                       if (ec)
                                           return complete(std::move(handler), ec, 0, false);
                                       read(buffer, std::move(handler), false);
                                   });
                return;
            }
            if (n <= 0)
                return complete(std::move(handler), boost::asio::error::eof, 0, starting);
            next_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(buffer.size(), end_ - next_);
        std::memcpy(buffer.data(), message_.bytes.get() + next_, n);
        next_ += n;
        complete(std::move(handler), next_ < end_ ? support::moreData() : boost::system::error_code(), n, starting);
    }

    template <typename Handler>
    void complete(Handler handler, const boost::system::error_code& ec, std::size_t bytes, bool starting)
    {
        auto executor = boost::asio::get_associated_executor(handler, io_.get_executor());
        bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        auto call = boost::asio::append(std::move(handler), ec, bytes);
        if (!starting)
            boost::asio::dispatch(executor, std::move(call));
        else if (continuation)
            boost::asio::defer(executor, std::move(call));
        else
            boost::asio::post(executor, std::move(call));
    }

    boost::asio::posix::stream_descriptor socket_;
    boost::asio::io_context& io_;
    Destination message_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

void readThroughIdeal(benchmark::State& state)
{
    const std::size_t message = messageSize(state);
    int ends[2];
    if (!socketPair(state, SOCK_SEQPACKET, ends))
        return;
    boost::asio::io_context io;
    Reader<IdealStream> reader(io, pieceSize(state));
    reader.stream.assign(ends[0]);
    std::atomic<bool> writeFailed{false};
    std::thread writer = sendMessages(ends[1], message, state.max_iterations, writeFailed);
    reader.readLoop(state, io, message);
    ::shutdown(ends[0], SHUT_RDWR);
    writer.join();
    reader.stream.close();
    ::close(ends[1]);
    reader.finish(state, message, writeFailed);
}

#endif

// Whole messages of these sizes, into the 64 KiB buffer; and the program's
// own, 257 bytes in 128-byte pieces.
const std::int64_t wholeSizes[] = {1, 16, 128, 257, 1024, 4096, 16384, 65536};
constexpr std::int64_t programMessage = 257, programPiece = 128;

// The messages each run reads with --messages, or 0: as many as Google
// Benchmark's timing asks for.
benchmark::IterationCount fixedMessages = 0;

void add(const char* side, void (*read)(benchmark::State&), bool whole, bool pieces)
{
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(side, read);
    b->ArgNames({"message", "piece"})->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (fixedMessages > 0)
        b->Iterations(fixedMessages);
    for (std::int64_t size : wholeSizes)
        if (whole)
            b->Args({size, static_cast<std::int64_t>(largest)});
    if (pieces)
        b->Args({programMessage, programPiece});
}

// Takes --messages=N out of the arguments into fixedMessages; false, with
// the reason on standard error, if N is not a positive count.
bool takeMessages(int& argc, char** argv)
{
    static const char option[] = "--messages=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], option, sizeof option - 1) != 0) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* text = argv[i] + sizeof option - 1;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || n <= 0) {
            std::fprintf(stderr, "read_bench: %s: give a positive count of messages\n", argv[i]);
            return false;
        }
        fixedMessages = n;
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!takeMessages(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    add("layer", readThroughLayer, true, true);
#if !defined(_WIN32)
    add("seqpacket", readThroughSeqPacket, true, false);
    add("ideal", readThroughIdeal, true, true);
    add("stream", readThroughStream, false, true);
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return anyFailed ? 1 : 0;
}
