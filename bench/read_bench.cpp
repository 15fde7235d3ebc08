// Messages per second read in pieces through the pipe layer, against what a
// user would read with instead and against the plainest read of the same
// messages. One source for Linux (the winpipe layer) and Windows (Win32 pipes
// and Boost.Asio's windows::stream_handle), through src/platform.hpp.
//
//   layer  The program's read. A writer thread sends messages with WriteFile
//          on the client end, opened as the program opens it; the server
//          end, created with the program's flags and its buffers of the
//          piece size, is read with async_read into a buffer of the piece
//          size with transfer_at_least(1) on an io_context, re-armed from
//          the handler, so a message comes in pieces: more-data, ...,
//          success.
//   asio   (Linux) The same read on what a Linux user of Asio reads with:
//          Boost.Asio's local::stream_protocol::socket, one end of a
//          socketpair, the writer thread writing each message whole with
//          boost::asio::write on the other end.
//   ideal  (Linux) The layer's design with nothing else: a socketpair
//          (AF_UNIX, SOCK_SEQPACKET), the writer's plain send, a stream that
//          receives each message with one recv into a page-aligned buffer
//          and hands it out in pieces from memory, every completion through
//          the io_context as the layer gives it, read by the same async_read
//          loop.
//   floor  The same writer's messages taken whole by a blocking loop: recv
//          on a socketpair(AF_UNIX, SOCK_SEQPACKET) on Linux (the writer
//          sends with send), ReadFile on a synchronous pipe handle on
//          Windows.
//
// One iteration is one message read whole; items_per_second is messages per
// second of wall time. Each shape (message size, piece size) is measured in
// rounds, every side once a round, the order rotated every round, so that a
// noisy machine slows all alike; bench/run_bench.py takes the medians. The
// names read:
//
//   read/<side>/message:<bytes>/piece:<bytes>/round:<n>
//
// Options of its own, before Google Benchmark's:
//   --rounds=N        rounds of the program's shape, 257-byte messages in
//                     128-byte pieces (default 7)
//   --sweep-rounds=N  rounds of every other shape; 0 measures only the
//                     program's shape (default 3)
//   --min-time=S      seconds each measurement runs at least (default 0.1)
//   --iterations=N    a fixed number of messages per measurement instead, for
//                     counting calls with strace or callgrind
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

#include <cerrno>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#endif

namespace {

struct Shape {
    std::size_t message;
    std::size_t piece;
};

// Both ends of a new pipe, made with the program's flags, its buffers as
// large as the reader's as in the program; the server end overlapped for the
// event loop, or synchronous for a blocking read.
struct PipeEnds {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    std::string error;
};

PipeEnds openPipe(std::size_t bufferSize, support::Io io)
{
    const std::string name = support::uniqueName("bench");
    PipeEnds ends;
    try {
        ends.server = support::createServerOrThrow(name, io, bufferSize);
        ends.client = support::openClientOrThrow(name);
    } catch (const support::PipeFailure& e) {
        ends.error = e.what();
        if (ends.server != INVALID_HANDLE_VALUE)
            CloseHandle(ends.server);
        ends.server = INVALID_HANDLE_VALUE;
    }
    return ends;
}

// The writer: count messages of size bytes, every byte 0x2A, one WriteFile
// each, as the program's writer thread sends its one.
void writeMessages(HANDLE client, std::size_t size, std::int64_t count, std::atomic<bool>& failed)
{
    std::vector<std::uint8_t> message(size, 0x2A);
    for (std::int64_t i = 0; i < count; ++i) {
        DWORD written = 0;
        if (!WriteFile(client, message.data(), static_cast<DWORD>(size), &written, nullptr) || written != size) {
            failed = true;
            return;
        }
    }
}

// The program's read cycle, without the printing, on any stream with
// async_read_some.
template <typename Stream>
class Reader {
public:
    Reader(boost::asio::io_context& io, std::size_t piece) : stream(io), buffer(piece) {}

    void start()
    {
        boost::asio::async_read(stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                [this](const boost::system::error_code& error, std::size_t bytes) {
                                    handle(error, bytes);
                                });
    }

    // Runs the loop until `bytes` bytes have been read or a read failed.
    bool runUntil(boost::asio::io_context& io, std::uint64_t total)
    {
        while (bytes < total && !failure && io.run_one() != 0) {
        }
        return bytes >= total;
    }

    Stream stream;
    std::vector<std::uint8_t> buffer;
    std::uint64_t bytes = 0;
    boost::system::error_code failure;

private:
    void handle(const boost::system::error_code& error, std::size_t n)
    {
        bytes += n;
        if (!error || error == support::moreData())
            start();
        else
            failure = error;
    }
};

// Set when any measurement fails: the exit status tells a smoke run.
std::atomic<bool> anyFailed{false};

void fail(benchmark::State& state, const std::string& why)
{
    anyFailed = true;
    state.SkipWithError(why.c_str());
}

void finish(benchmark::State& state, const Shape& shape, std::uint64_t bytes, bool writeFailed)
{
    std::uint64_t expected = static_cast<std::uint64_t>(state.iterations()) * shape.message;
    if (writeFailed)
        fail(state, "WriteFile failed");
    else if (bytes != expected)
        fail(state, "the bytes read differ from the bytes written");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(expected));
}

// Runs the reader on the io_context for every iteration, one message each.
// One run_one() may complete several pieces, so the loop counts bytes.
template <typename Stream>
void readLoop(benchmark::State& state, const Shape& shape, boost::asio::io_context& io, Reader<Stream>& reader)
{
    reader.start();
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += shape.message;
        if (!reader.runUntil(io, target)) {
            fail(state, "read failed: " + reader.failure.message());
            break;
        }
    }
}

void readThroughLayer(benchmark::State& state, Shape shape)
{
    PipeEnds ends = openPipe(shape.piece, support::Io::overlapped);
    if (!ends.error.empty()) {
        fail(state, ends.error);
        return;
    }
    boost::asio::io_context io;
    Reader<platform::stream_handle> reader(io, shape.piece);
    boost::system::error_code ec;
    reader.stream.assign(ends.server, ec);
    if (ec) {
        CloseHandle(ends.server);
        CloseHandle(ends.client);
        fail(state, "assign failed: " + ec.message());
        return;
    }

    std::atomic<bool> writeFailed{false};
    std::thread writer(writeMessages, ends.client, shape.message, state.max_iterations, std::ref(writeFailed));
    readLoop(state, shape, io, reader);

    // Closing the server end first frees a writer that is still blocked.
    reader.stream.close(ec);
    writer.join();
    CloseHandle(ends.client);
    finish(state, shape, reader.bytes, writeFailed);
}

#if defined(_WIN32)

void readFloor(benchmark::State& state, Shape shape)
{
    PipeEnds ends = openPipe(shape.piece, support::Io::synchronous);
    if (!ends.error.empty()) {
        fail(state, ends.error);
        return;
    }
    std::atomic<bool> writeFailed{false};
    std::thread writer(writeMessages, ends.client, shape.message, state.max_iterations, std::ref(writeFailed));
    std::vector<std::uint8_t> whole(shape.message);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        DWORD n = 0;
        if (!ReadFile(ends.server, whole.data(), static_cast<DWORD>(whole.size()), &n, nullptr)) {
            fail(state, "ReadFile failed: error " + std::to_string(GetLastError()));
            break;
        }
        bytes += n;
    }
    CloseHandle(ends.server);
    writer.join();
    CloseHandle(ends.client);
    finish(state, shape, bytes, writeFailed);
}

#else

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

void sendMessages(int fd, std::size_t size, std::int64_t count, std::atomic<bool>& failed)
{
    std::vector<std::uint8_t> message(size, 0x2A);
    for (std::int64_t i = 0; i < count; ++i) {
        if (::send(fd, message.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            failed = true;
            return;
        }
    }
}

void readFloor(benchmark::State& state, Shape shape)
{
    int ends[2];
    if (!socketPair(state, SOCK_SEQPACKET, ends))
        return;

    std::atomic<bool> writeFailed{false};
    std::thread writer(sendMessages, ends[1], shape.message, state.max_iterations, std::ref(writeFailed));
    std::vector<std::uint8_t> whole(shape.message);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        ssize_t n = ::recv(ends[0], whole.data(), whole.size(), 0);
        if (n < 0) {
            fail(state, "recv failed");
            break;
        }
        bytes += static_cast<std::uint64_t>(n);
    }
    ::shutdown(ends[0], SHUT_RDWR);
    ::close(ends[0]);
    writer.join();
    ::close(ends[1]);
    finish(state, shape, bytes, writeFailed);
}

void readThroughAsio(benchmark::State& state, Shape shape)
{
    int ends[2];
    if (!socketPair(state, SOCK_STREAM, ends))
        return;
    boost::asio::io_context io;
    Reader<boost::asio::local::stream_protocol::socket> reader(io, shape.piece);
    boost::asio::local::stream_protocol::socket writerEnd(io);
    reader.stream.assign(boost::asio::local::stream_protocol(), ends[0]);
    writerEnd.assign(boost::asio::local::stream_protocol(), ends[1]);

    std::atomic<bool> writeFailed{false};
    std::thread writer([&, count = state.max_iterations] {
        std::vector<std::uint8_t> message(shape.message, 0x2A);
        boost::system::error_code ec;
        for (std::int64_t i = 0; i < count && !ec; ++i)
            boost::asio::write(writerEnd, boost::asio::buffer(message), ec);
        writeFailed = static_cast<bool>(ec);
    });
    readLoop(state, shape, io, reader);
    // The writer may still be blocked on a full queue if the reader failed.
    boost::system::error_code ignored;
    reader.stream.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    writer.join();
    finish(state, shape, reader.bytes, writeFailed);
}

// The layer's design with nothing else: each message received with one recv
// into a page-aligned buffer that holds the largest message, handed out in
// pieces from memory, every completion through the io_context's own
// executor (deferred when it continues a composed read, posted otherwise,
// dispatched after a wait) by the layer's own deliver. No marker byte, no
// handle, no lock, no peek at the length.
class IdealStream {
public:
    using executor_type = boost::asio::io_context::executor_type;

    explicit IdealStream(boost::asio::io_context& io) : socket_(io), io_(io) {}
    ~IdealStream() { std::free(message_); }

    void assign(int fd) { socket_.assign(fd); }
    void close() { socket_.close(); }
    executor_type get_executor() noexcept { return io_.get_executor(); }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token)
    {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) { read(buffer, std::move(handler), true); },
            token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
    }

private:
    static constexpr std::size_t largest = 65536;

    template <typename Handler>
    void read(boost::asio::mutable_buffer buffer, Handler handler, bool starting)
    {
        if (next_ == end_) {
            if (!message_)
                message_ = static_cast<unsigned char*>(std::aligned_alloc(4096, largest));
            ssize_t n = ::recv(socket_.native_handle(), message_, largest, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                socket_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   [this, buffer, handler = std::move(handler)](
                                       const boost::system::error_code& ec) mutable {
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
        std::memcpy(buffer.data(), message_ + next_, n);
        next_ += n;
        static const boost::system::error_code moreData(ERROR_MORE_DATA, platform::errorCategory());
        complete(std::move(handler), next_ < end_ ? moreData : boost::system::error_code(), n, starting);
    }

    template <typename Handler>
    void complete(Handler handler, const boost::system::error_code& ec, std::size_t bytes, bool starting)
    {
        auto executor = boost::asio::get_associated_executor(handler, io_.get_executor());
        winpipe::detail::deliver(std::move(handler), ec, bytes, executor, starting);
    }

    boost::asio::posix::stream_descriptor socket_;
    boost::asio::io_context& io_;
    unsigned char* message_ = nullptr;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
};

void readThroughIdeal(benchmark::State& state, Shape shape)
{
    int ends[2];
    if (!socketPair(state, SOCK_SEQPACKET, ends))
        return;
    boost::asio::io_context io;
    Reader<IdealStream> reader(io, shape.piece);
    reader.stream.assign(ends[0]);
    std::atomic<bool> writeFailed{false};
    std::thread writer(sendMessages, ends[1], shape.message, state.max_iterations, std::ref(writeFailed));
    readLoop(state, shape, io, reader);
    ::shutdown(ends[0], SHUT_RDWR);
    writer.join();
    reader.stream.close();
    ::close(ends[1]);
    finish(state, shape, reader.bytes, writeFailed);
}

#endif

// The sides measured, in the order of a round's first turn.
struct Side {
    const char* name;
    void (*read)(benchmark::State&, Shape);
};

#if defined(_WIN32)
const Side sides[] = {{"layer", readThroughLayer}, {"floor", readFloor}};
#else
const Side sides[] = {{"layer", readThroughLayer},
                      {"asio", readThroughAsio},
                      {"ideal", readThroughIdeal},
                      {"floor", readFloor}};
#endif
constexpr int sideCount = sizeof sides / sizeof sides[0];

void registerShape(const Shape& shape, int rounds, double minTime, std::int64_t iterations)
{
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < sideCount; ++turn) {
            const Side& side = sides[(round + turn) % sideCount];
            std::string name = std::string("read/") + side.name + "/message:" + std::to_string(shape.message) +
                               "/piece:" + std::to_string(shape.piece) + "/round:" + std::to_string(round);
            benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), side.read, shape);
            b->UseRealTime()->Unit(benchmark::kMicrosecond);
            if (iterations > 0)
                b->Iterations(iterations);
            else
                b->MinTime(minTime);
        }
    }
}

// Takes --name=value off the command line; false when it is not there.
bool takeOption(int& argc, char** argv, const char* option, std::string& value)
{
    std::string prefix = std::string("--") + option + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            value = argv[i] + prefix.size();
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    int sweepRounds = 3;
    double minTime = 0.1;
    std::int64_t iterations = 0;
    std::string value;
    if (takeOption(argc, argv, "rounds", value))
        rounds = std::max(1, std::atoi(value.c_str()));
    if (takeOption(argc, argv, "sweep-rounds", value))
        sweepRounds = std::max(0, std::atoi(value.c_str()));
    if (takeOption(argc, argv, "min-time", value))
        minTime = std::max(0.0, std::atof(value.c_str()));
    if (takeOption(argc, argv, "iterations", value))
        iterations = std::max(0ll, std::atoll(value.c_str()));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The program's shape first, then message sizes at the program's piece
    // size, then piece sizes at one message size.
    const Shape program{257, 128};
    registerShape(program, rounds, minTime, iterations);
    if (sweepRounds > 0) {
        for (std::size_t message : {1, 16, 128, 1024, 4096, 16384, 65536})
            registerShape({message, 128}, sweepRounds, minTime, iterations);
        for (std::size_t piece : {1, 16, 64, 512, 1024, 4096})
            registerShape({4096, piece}, sweepRounds, minTime, iterations);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return anyFailed ? 1 : 0;
}
