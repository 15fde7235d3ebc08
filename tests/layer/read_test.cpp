// Reading the server end the way the program does, for the table of cases
// that the completion table also reads on the platform's own pipes
// (message_reads.hpp): every completion's error and byte count as the model
// gives them, the bytes of each message back in one piece and nothing
// written past them, each completion once and through the event loop, and
// the read after a case's messages waiting while the client is open.
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "layer_support.hpp"
#include "message_reads.hpp"

namespace layer {
namespace {

using support::Client;
using support::ReadCase;
using support::Writing;

// The reads into no room that a case starts with: they complete at once.
std::size_t noRoomFirst(const ReadCase& c)
{
    std::size_t reads = 0;
    while (reads < c.firstReads.size() && c.firstReads[reads] == 0)
        ++reads;
    return reads;
}

// The messages whose last piece has come: its cases read into no buffer of
// no room, whose successful reads of nothing would count too.
std::size_t messagesEnded(const Reader& reader)
{
    std::size_t ended = 0;
    for (const Piece& piece : reader.pieces())
        ended += !piece.error;
    return ended;
}

// Runs the event loop on `threads` threads until it runs out of work.
void runOn(boost::asio::io_context& io, int threads)
{
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i)
        others.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& other : others)
        other.join();
}

class ProgramRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProgramRead, CompletesAsTheModelSays)
{
    const ReadCase& c = GetParam();
    const std::string name = uniqueName(c.name);
    const std::size_t pieces = support::modelPieces(c.messages, c.buffer, c.firstReads).size();
    const std::vector<Piece> expected = support::expectedCompletions(c);
    const std::vector<Bytes> written = support::caseMessages(c);

    boost::asio::io_context io;
    Reader reader(io, c.buffer);
    reader.firstReads = c.firstReads;
    serveWrittenAhead(reader.stream, name);

    HANDLE client = c.client == Client::none ? INVALID_HANDLE_VALUE : support::openClientOrThrow(name);
    std::vector<DWORD> writeErrors;
    bool closedClient = false;
    auto writeAll = [&] {
        for (const Bytes& message : written)
            writeErrors.push_back(writeMessage(client, message));
        if (c.client == Client::closesAfterWriting)
            closedClient = CloseHandle(client);
    };

    std::thread writer;
    switch (c.writing) {
    case Writing::beforeReading:
        writeAll();
        reader.start(expected.size());
        runReady(io);
        break;
    case Writing::afterArming:
        reader.start(expected.size());
        runReady(io);
        ASSERT_EQ(reader.completed(), noRoomFirst(c)) << "a read completed before anything was written";
        writeAll();
        runReady(io);
        break;
    case Writing::onThread:
        writer = std::thread(writeAll);
        reader.start(expected.size());
        if (c.client == Client::closesWhenRead) {
            // The writer sends when it gets to it: run until every message
            // has come (a lost wake-up shows as the test's timeout).
            while (messagesEnded(reader) < written.size() && !io.stopped())
                io.run_one();
        } else {
            runOn(io, c.loopThreads);  // the reads end once the client has gone
        }
        writer.join();
        break;
    }

    if (c.client == Client::closesWhenRead) {
        runReady(io);
        EXPECT_EQ(reader.completed(), pieces) << "the read after the last message completed";
        EXPECT_FALSE(io.stopped()) << "the waiting read is no work of the event loop";
        expectOnceAndNeverInline(reader, pieces, true);
        closedClient = CloseHandle(client);
        runReady(io);
    }

    EXPECT_EQ(writeErrors, std::vector<DWORD>(written.size(), ERROR_SUCCESS));
    EXPECT_EQ(closedClient, c.client != Client::none);
    EXPECT_EQ(reader.pieces(), expected) << support::difference(expected, reader.pieces());
    EXPECT_EQ(reader.messages(), written) << "the pieces of each message, put together";
    expectOnceAndNeverInline(reader, expected.size(), false);
    EXPECT_FALSE(reader.overlapped()) << "two handlers ran at once";
    EXPECT_EQ(reader.wrotePast(), 0) << "reads changed their buffer past the bytes they reported";
    expectWin32Errors(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramRead, ::testing::ValuesIn(support::readCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Opening the client end needs descriptors of its own. Without them the
// open fails with the layer's code for it and takes nothing: the instance
// stays free, and the next open, with descriptors to spare, gets it.
TEST(OpeningTheClient, WithoutDescriptorsFailsAndLeavesTheInstanceFree)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks take descriptors of their own";
#endif
    std::string name = uniqueName("no-descriptor");
    boost::asio::io_context io;
    Reader reader(io, 128);
    serveWrittenAhead(reader.stream, name);

    // No new descriptor from here: the limit is the lowest free one.
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    SetLastError(ERROR_SUCCESS);
    HANDLE refused = openClient(name);
    DWORD error = GetLastError();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_NO_SYSTEM_RESOURCES);

    HANDLE client = support::openClientOrThrow(name);
    Bytes message = messageBytes(0, 200);
    ASSERT_EQ(writeMessage(client, message), ERROR_SUCCESS);
    reader.start(3);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{more(128), last(72)}));
    EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
    expectOnceAndNeverInline(reader, 2, true);
    CloseHandle(client);
}

}  // namespace
}  // namespace layer
