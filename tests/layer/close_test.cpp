// Ending a stream handle while its read waits: the read completes once with
// ERROR_BROKEN_PIPE, as the platform ends a read on a pipe that closes, the
// event loop runs out of work, and the handle is closed with the stream
// handle. A handle closed from another thread while a message comes loses
// no message that was sent; one closed while its own write waits ends the
// write, and its value stays invalid when its place is used again.
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

struct EndCase {
    const char* name;
    std::function<void(Reader&)> end;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

const EndCase endCases[] = {
    {"close", [](Reader& r) { r.stream.close(); }},
    {"close_with_error_code",
     [](Reader& r) {
         boost::system::error_code ec = winpipe::win32_error(ERROR_IO_PENDING);
         r.stream.close(ec);
         EXPECT_FALSE(ec) << ec.message();
     }},
};

class EndWhileReading : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndWhileReading, AbortsTheReadOnce)
{
    std::string name = uniqueName(GetParam().name);
    boost::asio::io_context io;
    Reader reader(io, 128);
    serveWrittenAhead(reader.stream, name);
    HANDLE server = reader.stream.native_handle();
    HANDLE client = support::openClientOrThrow(name);

    // One message read, then the next read waits.
    ASSERT_EQ(writeMessage(client, messageBytes(0, 5)), ERROR_SUCCESS);
    reader.start(2);
    runReady(io);
    ASSERT_EQ(reader.pieces(), std::vector<Piece>{last(5)});

    GetParam().end(reader);
    EXPECT_FALSE(reader.stream.is_open());
    EXPECT_EQ(reader.stream.native_handle(), INVALID_HANDLE_VALUE);
    runReady(io);
    EXPECT_EQ(reader.pieces(), (std::vector<Piece>{last(5), failure(ERROR_BROKEN_PIPE)}));
    EXPECT_TRUE(io.stopped()) << "work is left in the event loop after the read ended";
    runReady(io);
    expectOnceAndNeverInline(reader, 2, false);
    expectWin32Errors(reader);

    // The stream handle closed the server end it owned.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(server));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndWhileReading, ::testing::ValuesIn(endCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Destroying the stream handle while its read waits: the read's handler
// still runs once, and must find its pipe gone.
TEST(DestroyWhileReading, AbortsTheReadOnce)
{
    std::string name = uniqueName("destroy");
    boost::asio::io_context io;
    Bytes buffer(128);
    std::vector<Piece> pieces;
    bool handlerRan = false;
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    {
        winpipe::stream_handle stream(io);
        serveWrittenAhead(stream, name);
        server = stream.native_handle();
        client = support::openClientOrThrow(name);
        boost::asio::async_read(stream, boost::asio::buffer(buffer), boost::asio::transfer_at_least(1),
                                [&](const boost::system::error_code& error, std::size_t bytes) {
                                    handlerRan = true;
                                    pieces.push_back({error, bytes});
                                });
        runReady(io);
        ASSERT_FALSE(handlerRan) << "the read did not wait";
    }
    runReady(io);
    EXPECT_EQ(pieces, std::vector<Piece>{failure(ERROR_BROKEN_PIPE)});
    EXPECT_TRUE(io.stopped()) << "work is left in the event loop after the read ended";
    if (!pieces.empty()) {
        expectWin32Error(pieces[0].error);
    }

    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CloseHandle(server));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(client);
}

// CloseHandle on the stream's own handle, from another thread, while its
// read waits and a message is sent from a third: either the message was
// sent, and the read delivers it whole, or the write failed because the
// pipe was closing, and the read ends with the broken pipe.
TEST(CloseHandleWhileAMessageComes, LosesNoMessageSent)
{
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = uniqueName("close-race");
        boost::asio::io_context io;
        Reader reader(io, 128);
        serveWrittenAhead(reader.stream, name);
        HANDLE server = reader.stream.native_handle();
        HANDLE client = support::openClientOrThrow(name);
        reader.start(1);
        runReady(io);
        ASSERT_EQ(reader.completed(), 0u);

        Bytes message = messageBytes(round, 100);
        DWORD written = ERROR_IO_PENDING;
        std::thread writer([&] { written = writeMessage(client, message); });
        std::thread closer([&] { EXPECT_TRUE(CloseHandle(server)); });
        while (reader.completed() == 0 && !io.stopped())
            io.run_one();
        writer.join();
        closer.join();

        if (written == ERROR_SUCCESS) {
            EXPECT_EQ(reader.pieces(), std::vector<Piece>{last(100)});
            EXPECT_EQ(reader.messages(), std::vector<Bytes>{message});
        } else {
            EXPECT_EQ(written, ERROR_NO_DATA);
            EXPECT_EQ(reader.pieces(), std::vector<Piece>{failure(ERROR_BROKEN_PIPE)});
        }
        CloseHandle(client);
        if (HasFailure())
            break;
    }
}

// CloseHandle on a client end from another thread while the end's own
// write waits for room for a message longer than the socket holds, or
// just before the write finds the handle: the write fails, the handle is
// gone, and a handle opened after it in its place has another value, the
// old one staying invalid.
TEST(CloseHandleWhileItsWriteWaits, EndsTheWriteAndTheHandle)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = uniqueName("close-own-write");
        boost::asio::io_context io;
        Reader reader(io, 128);
        serveWrittenAhead(reader.stream, name);
        HANDLE client = support::openClientOrThrow(name);

        Bytes message = messageBytes(round, 1 << 20);  // more than the socket holds
        DWORD written = ERROR_IO_PENDING;
        std::thread writer([&] { written = writeMessage(client, message); });
        std::thread closer([&] { EXPECT_TRUE(CloseHandle(client)); });
        writer.join();
        closer.join();
        EXPECT_TRUE(written == ERROR_INVALID_HANDLE || written == ERROR_NO_DATA) << written;

        DWORD flags = 0;
        EXPECT_FALSE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        HANDLE again = support::createServerOrThrow(uniqueName("close-own-write-again"));
        EXPECT_NE(again, client);
        EXPECT_FALSE(CloseHandle(client));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(CloseHandle(again));
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace layer
