// A read that can complete the moment it is started still completes through
// the event loop, never inside the call that started it, and exactly once:
// started from the test's thread or from a handler running on the event loop,
// through async_read as the program reads or through async_read_some.
#include <functional>
#include <stdexcept>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

// The server end, registered with a stream handle, and maybe a client.
struct Pipe {
    Pipe() : stream(io) {}

    boost::asio::io_context io;
    winpipe::stream_handle stream;
    HANDLE client = INVALID_HANDLE_VALUE;
};

struct ReadyCase {
    const char* name;
    bool connect;                       // a client opens the pipe
    std::vector<std::size_t> messages;  // sizes of the messages it sends
    // Brings the pipe on to a state where the next read has its result at
    // once; may be empty.
    std::function<void(Pipe&)> prepare;
    Piece expected;
};

void PrintTo(const ReadyCase& c, std::ostream* os)
{
    *os << c.name;
}

// Reads the first 128 bytes of the waiting message, so its rest waits.
void readFirstPiece(Pipe& p)
{
    Bytes buffer(128);
    std::vector<Piece> pieces;
    boost::asio::async_read(p.stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                            [&](const boost::system::error_code& error, std::size_t bytes) {
                                pieces.push_back({error, bytes});
                            });
    runReady(p.io);
    ASSERT_EQ(pieces, std::vector<Piece>{more(128)});
}

void closeClient(Pipe& p)
{
    ASSERT_TRUE(CloseHandle(p.client));
    p.client = INVALID_HANDLE_VALUE;
}

const ReadyCase readyCases[] = {
    {"message_waiting", true, {10}, {}, last(10)},
    {"rest_of_message_waiting", true, {200}, readFirstPiece, last(72)},
    {"empty_message", true, {0}, {}, emptyMessage()},
    {"no_client", false, {}, {}, failure(ERROR_PIPE_LISTENING)},
    {"client_gone", true, {}, closeClient, failure(ERROR_BROKEN_PIPE)},
};

enum class Origin { TestThread, Handler };
enum class Call { AsyncRead, AsyncReadSome };

using ReadyParam = std::tuple<ReadyCase, Origin, Call>;

std::string paramName(const ::testing::TestParamInfo<ReadyParam>& info)
{
    const auto& [c, origin, call] = info.param;
    return std::string(c.name) + (origin == Origin::TestThread ? "_from_test_thread" : "_from_handler") +
           (call == Call::AsyncRead ? "_async_read" : "_async_read_some");
}

class ReadyRead : public ::testing::TestWithParam<ReadyParam> {};

TEST_P(ReadyRead, CompletesOnceThroughTheEventLoop)
{
    const auto& [c, origin, call] = GetParam();
    std::string name = uniqueName(c.name);

    Pipe pipe;
    serveWrittenAhead(pipe.stream, name);
    if (c.connect)
        pipe.client = support::openClientOrThrow(name);
    for (std::size_t m = 0; m < c.messages.size(); ++m)
        ASSERT_EQ(writeMessage(pipe.client, messageBytes(m, c.messages[m])), ERROR_SUCCESS);
    if (c.prepare)
        c.prepare(pipe);
    if (HasFatalFailure())
        return;

    Bytes buffer(128);
    bool starting = false;
    bool ranInline = false;
    int calls = 0;
    Piece got;
    auto handler = [&](const boost::system::error_code& error, std::size_t bytes) {
        ranInline = ranInline || starting;
        ++calls;
        got = {error, bytes};
    };
    auto startRead = [&, call = call] {
        starting = true;
        if (call == Call::AsyncRead)
            boost::asio::async_read(pipe.stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                    handler);
        else
            pipe.stream.async_read_some(boost::asio::buffer(buffer), handler);
        starting = false;
    };
    if (origin == Origin::TestThread)
        startRead();
    else
        boost::asio::post(pipe.io, startRead);

    runReady(pipe.io);
    EXPECT_FALSE(ranInline) << "the handler ran inside the call that started the read";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.expected);
    runReady(pipe.io);
    EXPECT_EQ(calls, 1) << "the handler ran again";

    if (pipe.client != INVALID_HANDLE_VALUE)
        CloseHandle(pipe.client);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadyRead,
                         ::testing::Combine(::testing::ValuesIn(readyCases),
                                            ::testing::Values(Origin::TestThread, Origin::Handler),
                                            ::testing::Values(Call::AsyncRead, Call::AsyncReadSome)),
                         paramName);

// A handler that starts the next read and then throws: the exception leaves
// the event loop, and the read it started is neither lost nor run twice,
// also when its result was there at once. The first piece comes from the
// kernel, the second from the rest of the message.
class ReadAfterThrow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReadAfterThrow, IsDeliveredOnceWhenTheLoopRunsAgain)
{
    const std::size_t throwingPiece = GetParam();
    std::string name = uniqueName("throw");
    Pipe pipe;
    serveWrittenAhead(pipe.stream, name);
    pipe.client = support::openClientOrThrow(name);
    ASSERT_EQ(writeMessage(pipe.client, messageBytes(0, 300)), ERROR_SUCCESS);

    Bytes buffer(128);
    std::vector<Piece> pieces;
    std::function<void(const boost::system::error_code&, std::size_t)> handler =
        [&](const boost::system::error_code& error, std::size_t bytes) {
            pieces.push_back({error, bytes});
            if (pieces.size() < 3)
                boost::asio::async_read(pipe.stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                        handler);
            if (pieces.size() == throwingPiece)
                throw std::runtime_error("handler failed");
        };
    boost::asio::async_read(pipe.stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1), handler);

    EXPECT_THROW(pipe.io.run(), std::runtime_error);
    EXPECT_GE(pieces.size(), throwingPiece);
    runReady(pipe.io);
    EXPECT_EQ(pieces, (std::vector<Piece>{more(128), more(128), last(44)}));

    CloseHandle(pipe.client);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ReadAfterThrow, ::testing::Values(1, 2));

// Completions go through the event loop's queue like any other handler: a
// stop in a handler holds back the next completion, even one whose piece
// is already in memory, and a handler posted meanwhile gets its turn
// before a long message's last piece.
struct LongRead {
    LongRead()
    {
        std::string name = uniqueName("long-read");
        serveWrittenAhead(reader.stream, name);
        client = support::openClientOrThrow(name);
        EXPECT_EQ(writeMessage(client, messageBytes(0, 65536)), ERROR_SUCCESS);
    }
    ~LongRead() { CloseHandle(client); }

    // Reads the message in 128-byte pieces, as the program reads; each
    // completion runs onPiece with its index before the next read is armed,
    // and the reads end with the message's last piece.
    void start(std::function<void(std::size_t)> onPiece)
    {
        reader.readOn = [this, onPiece](const Piece& piece) {
            onPiece(reader.completed() - 1);
            return piece.error == support::moreData();
        };
        reader.start();
    }

    std::vector<Piece> pieces() const { return reader.pieces(); }

    static constexpr std::size_t pieceCount = 65536 / 128;
    boost::asio::io_context io;
    Reader reader{io, 128};
    HANDLE client = INVALID_HANDLE_VALUE;
};

TEST(CompletionQueue, StopInAHandlerHoldsBackTheNextCompletion)
{
    LongRead read;
    read.start([&](std::size_t piece) {
        if (piece == 0 || piece == 100)
            read.io.stop();
    });
    read.io.run();
    EXPECT_EQ(read.pieces().size(), 1u) << "completions ran after the loop was stopped";
    read.io.restart();
    read.io.run();
    EXPECT_EQ(read.pieces().size(), 101u) << "completions ran after the loop was stopped";
    read.io.restart();
    read.io.run();
    ASSERT_EQ(read.pieces().size(), LongRead::pieceCount);
    EXPECT_EQ(read.pieces().back(), last(128));
}

TEST(CompletionQueue, PostedHandlerRunsBeforeTheLastPiece)
{
    LongRead read;
    std::size_t piecesBeforePosted = 0;
    bool posted = false;
    read.start([&](std::size_t piece) {
        if (piece == 0)
            boost::asio::post(read.io, [&] {
                posted = true;
                piecesBeforePosted = read.pieces().size();
            });
    });
    read.io.run();
    ASSERT_TRUE(posted);
    ASSERT_EQ(read.pieces().size(), LongRead::pieceCount);
    EXPECT_LE(piecesBeforePosted, 2u) << "the posted handler waited for " << piecesBeforePosted << " pieces";
}

}  // namespace
}  // namespace layer
