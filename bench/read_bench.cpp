// Messages per second through the pipe layer, against the plainest blocking
// read of the same messages. One source for Linux (the winpipe layer) and
// Windows (Win32 pipes and Boost.Asio's windows::stream_handle), through
// src/platform.hpp.
//
//   layer  The program's read. A writer thread sends messages with WriteFile
//          on the client end, opened as the program opens it; the server
//          end, created with the program's flags and its buffers of the
//          piece size, is read with async_read into a buffer of the piece
//          size with transfer_at_least(1) on an io_context, re-armed from
//          the handler (ReadCycle of tests/support), so a message comes in
//          pieces: more-data, ..., success.
//   floor  The same writer's messages taken whole by a blocking loop: recv
//          on a socketpair(AF_UNIX, SOCK_SEQPACKET) on Linux (the writer
//          sends with send), ReadFile on a synchronous pipe handle on
//          Windows.
//
// One iteration is one message read whole; items_per_second is messages per
// second of wall time. Each shape (message size, piece size) is measured in
// rounds, floor and layer side by side, the order swapped every round, so
// that a noisy machine slows both alike; bench/run_bench.py takes the
// medians. The names read:
//
//   read/<floor|layer>/message:<bytes>/piece:<bytes>/round:<n>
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

#include "pipe_support.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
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

// The program's read cycle, without the printing: counts the messages read
// to their last piece, and stops at the first error other than more-data.
class MessageCounter : public support::ReadCycle {
public:
    using ReadCycle::ReadCycle;

    std::int64_t messages = 0;
    std::uint64_t bytes = 0;
    boost::system::error_code failure;

private:
    bool onCompletion(std::size_t, const boost::system::error_code& error, std::size_t n) override
    {
        bytes += n;
        if (!error) {
            ++messages;
            return true;
        }
        if (error == support::moreData())
            return true;
        failure = error;
        return false;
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

void readThroughLayer(benchmark::State& state, Shape shape)
{
    PipeEnds ends = openPipe(shape.piece, support::Io::overlapped);
    if (!ends.error.empty()) {
        fail(state, ends.error);
        return;
    }
    boost::asio::io_context io;
    MessageCounter reader(io, shape.piece);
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
    reader.arm();
    // One run_one() may complete several messages (a layer that runs
    // completions back to back), so the loop counts messages, not calls.
    std::int64_t target = 0;
    for (auto _ : state) {
        ++target;
        while (reader.messages < target && !reader.failure && io.run_one() != 0) {
        }
        if (reader.messages < target) {
            fail(state, "read failed: " + reader.failure.message());
            break;
        }
    }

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
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        fail(state, "socketpair failed");
        return;
    }
    // The send buffer the layer gives its sockets, so that both queues hold
    // as many messages.
    int sendBuffer = INT_MAX / 2;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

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

#endif

void registerShape(const Shape& shape, int rounds, double minTime, std::int64_t iterations)
{
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            bool layer = (side == 0) == (round % 2 == 1);
            std::string name = std::string("read/") + (layer ? "layer" : "floor") +
                               "/message:" + std::to_string(shape.message) + "/piece:" + std::to_string(shape.piece) +
                               "/round:" + std::to_string(round);
            benchmark::internal::Benchmark* b = layer ? benchmark::RegisterBenchmark(name.c_str(), readThroughLayer, shape)
                                                      : benchmark::RegisterBenchmark(name.c_str(), readFloor, shape);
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
