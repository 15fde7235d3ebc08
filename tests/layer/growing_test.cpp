// Messages longer than the reader's buffer, each longer than the one before
// up to the largest a pipe carries, read on several threads at once, each
// thread with pipes of its own: every message comes back whole and in order
// on its own pipe. Such a message lands partly in the reader's buffer and
// the rest in the pipe end's own area, which the first of them reserves.
#include <thread>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

// Each longer than the one before, the first longer than what a stream holds
// before it has ever grown, the last the largest a pipe carries.
const std::size_t growing[] = {513, 1500, 4097, 20000, 65536};
constexpr std::size_t pipesPerThread = 40;
constexpr std::size_t threads = 4;

struct PipeResult {
    std::vector<Bytes> written;
    std::vector<Bytes> read;
    std::vector<DWORD> writeErrors;
};

// One pipe: every message written first, then read in 4096-byte pieces.
PipeResult readGrowing(std::size_t first)
{
    PipeResult r;
    std::string name = uniqueName("growing");
    boost::asio::io_context io;
    Reader reader(io, 4096);
    HANDLE server = createServer(name, support::Io::overlapped, aheadBuffer);
    HANDLE client = openClient(name);
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
        r.writeErrors.push_back(GetLastError());
        return r;
    }
    reader.stream.assign(server);
    std::size_t reads = 1;  // and one left waiting
    for (std::size_t m = 0; m < std::size(growing); ++m) {
        r.written.push_back(messageBytes(first + m, growing[m]));
        r.writeErrors.push_back(writeMessage(client, r.written.back()));
        reads += (growing[m] + 4095) / 4096;
    }
    reader.start(reads);
    runReady(io);
    r.read = reader.messages();
    CloseHandle(client);
    return r;
}

TEST(GrowingMessages, OnManyThreadsEachComeBackWholeOnTheirOwnPipe)
{
    std::vector<std::vector<PipeResult>> results(threads);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < threads; ++t) {
        readers.emplace_back([t, &results] {
            for (std::size_t p = 0; p < pipesPerThread; ++p)
                results[t].push_back(readGrowing((t * pipesPerThread + p) * std::size(growing)));
        });
    }
    for (std::thread& reader : readers)
        reader.join();

    for (std::size_t t = 0; t < threads; ++t) {
        for (std::size_t p = 0; p < results[t].size(); ++p) {
            const PipeResult& r = results[t][p];
            SCOPED_TRACE("thread " + std::to_string(t) + ", pipe " + std::to_string(p));
            EXPECT_EQ(r.writeErrors, std::vector<DWORD>(std::size(growing), ERROR_SUCCESS));
            EXPECT_TRUE(r.read == r.written) << "a message came back changed, cut or on another pipe";
        }
    }
}

}  // namespace
}  // namespace layer
