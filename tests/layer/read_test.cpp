// Reading the server end the way the program does, for a table of messages,
// buffer sizes and moments of writing: every completion's error and byte
// count, as the platform's named pipes give them through Boost.Asio, and the
// bytes of each message back in one piece.
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

enum class Writing {
    BeforeReading,  // every message waits before the first read is armed
    AfterArming,    // the first read waits, then the messages come
    OnThread,       // a writer thread sends while the event loop runs, as in the program
};

enum class Client {
    None,            // no client ever opens the pipe
    Open,            // the client stays open
    ClosedAfterAll,  // the client closes once its messages are sent
};

struct ReadCase {
    const char* name;
    std::vector<std::size_t> messages;  // sizes, in the order written
    std::size_t buffer;
    Writing writing;
    Client client;
    std::vector<Piece> expected;  // every completion, in order
    bool pending;                 // a read armed after those waits
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReadCase readCases[] = {
    {"message_257_buffer_128", {257}, 128, Writing::BeforeReading, Client::Open,
     {more(128), more(128), last(1)}, true},
    {"message_256_buffer_128", {256}, 128, Writing::BeforeReading, Client::Open, {more(128), last(128)}, true},
    {"message_128_buffer_128", {128}, 128, Writing::BeforeReading, Client::Open, {last(128)}, true},
    {"message_1_buffer_128", {1}, 128, Writing::BeforeReading, Client::Open, {last(1)}, true},
    {"queued_messages_never_merge", {3, 200, 5}, 128, Writing::BeforeReading, Client::Open,
     {last(3), more(128), last(72), last(5)}, true},
    {"message_257_after_arming", {257}, 128, Writing::AfterArming, Client::Open,
     {more(128), more(128), last(1)}, true},
    {"queued_messages_after_arming", {3, 200, 5}, 128, Writing::AfterArming, Client::Open,
     {last(3), more(128), last(72), last(5)}, true},
    {"message_257_from_writer_thread", {257}, 128, Writing::OnThread, Client::Open,
     {more(128), more(128), last(1)}, true},
    {"messages_from_writer_thread", {1, 129, 128, 300, 2}, 128, Writing::OnThread, Client::Open,
     {last(1), more(128), last(1), last(128), more(128), more(128), last(44), last(2)}, true},
    {"message_257_buffer_1", {257}, 1, Writing::BeforeReading, Client::Open, join({repeat(256, more(1)), {last(1)}}),
     true},
    {"message_257_buffer_7", {257}, 7, Writing::BeforeReading, Client::Open, join({repeat(36, more(7)), {last(5)}}),
     true},
    {"message_257_buffer_4096", {257}, 4096, Writing::BeforeReading, Client::Open, {last(257)}, true},
    {"message_4096_buffer_512_from_writer_thread", {4096}, 512, Writing::OnThread, Client::Open,
     join({repeat(7, more(512)), {last(512)}}), true},
    {"largest_message_buffer_4096_from_writer_thread", {65536}, 4096, Writing::OnThread, Client::Open,
     join({repeat(15, more(4096)), {last(4096)}}), true},
    {"empty_message", {0}, 128, Writing::BeforeReading, Client::Open, {emptyMessage()}, true},
    {"empty_messages_around_another", {0, 5, 0}, 128, Writing::BeforeReading, Client::Open,
     {emptyMessage(), last(5), emptyMessage()}, true},
    {"no_client", {}, 128, Writing::BeforeReading, Client::None, repeat(3, failure(ERROR_PIPE_LISTENING)), false},
    {"client_closed_after_message", {257}, 128, Writing::BeforeReading, Client::ClosedAfterAll,
     join({{more(128), more(128), last(1)}, repeat(3, failure(ERROR_BROKEN_PIPE))}), false},
    {"client_closed_after_empty_message", {0}, 128, Writing::BeforeReading, Client::ClosedAfterAll,
     join({{emptyMessage()}, repeat(3, failure(ERROR_BROKEN_PIPE))}), false},
    {"client_closed_without_writing", {}, 128, Writing::BeforeReading, Client::ClosedAfterAll,
     repeat(3, failure(ERROR_BROKEN_PIPE)), false},
    {"client_closes_while_read_waits", {}, 128, Writing::AfterArming, Client::ClosedAfterAll,
     repeat(3, failure(ERROR_BROKEN_PIPE)), false},
};

class ProgramRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProgramRead, CompletesAsThePlatformDoes)
{
    const ReadCase& c = GetParam();
    std::string name = uniqueName(c.name);

    boost::asio::io_context io;
    Reader reader(io, c.buffer);
    support::serve(reader.stream, name);

    std::vector<Bytes> written;
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        written.push_back(messageBytes(m, c.messages[m]));

    HANDLE client = c.client == Client::None ? INVALID_HANDLE_VALUE : support::openClientOrThrow(name);
    std::vector<DWORD> writeErrors;
    bool closedClient = false;
    auto writeAll = [&] {
        for (const Bytes& message : written)
            writeErrors.push_back(writeMessage(client, message));
        if (c.client == Client::ClosedAfterAll)
            closedClient = CloseHandle(client);
    };

    std::size_t reads = c.expected.size() + (c.pending ? 1 : 0);
    std::thread writer;
    switch (c.writing) {
    case Writing::BeforeReading:
        writeAll();
        reader.start(reads);
        runReady(io);
        break;
    case Writing::AfterArming:
        reader.start(reads);
        runReady(io);
        ASSERT_EQ(reader.completed(), 0u) << "a read completed before anything was written";
        writeAll();
        runReady(io);
        break;
    case Writing::OnThread:
        writer = std::thread(writeAll);
        reader.start(reads);
        // The writer sends when it gets to it: run until every expected
        // completion has come (a lost wake-up shows as the test's timeout).
        while (reader.completed() < c.expected.size() && !io.stopped())
            io.run_one();
        writer.join();
        break;
    }

    EXPECT_EQ(writeErrors, std::vector<DWORD>(written.size(), ERROR_SUCCESS));
    EXPECT_EQ(closedClient, c.client == Client::ClosedAfterAll);
    EXPECT_EQ(reader.pieces(), c.expected);
    EXPECT_EQ(reader.messages(), written) << "the pieces of each message, put together";

    if (c.pending) {
        runReady(io);
        EXPECT_EQ(reader.completed(), c.expected.size()) << "the read after the last message completed";
        EXPECT_FALSE(io.stopped()) << "the waiting read is no work of the event loop";
    }
    expectOnceAndNeverInline(reader, c.expected.size(), c.pending);
    expectWin32Errors(reader);

    if (c.client == Client::Open)
        CloseHandle(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramRead, ::testing::ValuesIn(readCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Taking the client needs a descriptor of the pipe's own, which keeps later
// clients out. Without one to spare, the read that would take the client
// fails, the client waits where no other can join it, and a later read
// takes it.
TEST(TakingTheClient, WithoutADescriptorToSpareFailsAndLetsNoOtherClientIn)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks take descriptors of their own";
#endif
    std::string name = uniqueName("no-descriptor");
    boost::asio::io_context io;
    Reader reader(io, 128);
    support::serve(reader.stream, name);
    HANDLE client = support::openClientOrThrow(name);
    Bytes message = messageBytes(0, 200);
    ASSERT_EQ(writeMessage(client, message), ERROR_SUCCESS);

    // No new descriptor from here: the limit is the lowest free one.
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    reader.start(1);
    runReady(io);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(reader.pieces(), std::vector<Piece>{failure(ERROR_NO_SYSTEM_RESOURCES)});

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE) << "a second client came in";
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    reader.start(4);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{failure(ERROR_NO_SYSTEM_RESOURCES), more(128), last(72)}));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(openClient(name), INVALID_HANDLE_VALUE) << "a second client came in";
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    expectOnceAndNeverInline(reader, 3, true);
    CloseHandle(client);
}

}  // namespace
}  // namespace layer
