// The other direction of the pipe: the server end writes and the client end
// reads, with a blocking ReadFile or through a stream handle on an
// overlapped client end. A client end reads in byte mode, taking what waits
// across messages, until SetNamedPipeHandleState sets message mode, in
// which it reads as the server end reads; GetNamedPipeHandleStateA says
// which.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

// A step of the client end: a read of `size` bytes, or a change of mode.
struct Step {
    enum Kind { read, messageMode, byteMode } kind;
    std::size_t size = 0;
};

Step readOf(std::size_t size)
{
    return {Step::read, size};
}
const Step toMessageMode{Step::messageMode};
const Step toByteMode{Step::byteMode};

using support::Io;

enum class Reading { readFile, streamHandle };

struct DuplexCase {
    const char* name;
    std::vector<std::size_t> messages;  // the server end's writes
    std::vector<Step> steps;
    std::vector<Piece> expected;  // the reads' results, in order
};

void PrintTo(const DuplexCase& c, std::ostream* os)
{
    *os << c.name;
}

const DuplexCase duplexCases[] = {
    {"byte_mode_257_in_128", {257}, {readOf(128), readOf(128), readOf(128)}, {last(128), last(128), last(1)}},
    {"byte_mode_takes_10_and_200_at_once", {10, 200}, {readOf(256)}, {last(210)}},
    {"byte_mode_10_and_200_in_128", {10, 200}, {readOf(128), readOf(128)}, {last(128), last(82)}},
    {"byte_mode_skips_an_empty_message", {0, 10}, {readOf(128)}, {last(10)}},
    {"byte_mode_empty_message_alone", {0}, {readOf(128)}, {emptyMessage()}},
    {"message_mode_257_in_128",
     {257},
     {toMessageMode, readOf(128), readOf(128), readOf(128)},
     {more(128), more(128), last(1)}},
    {"message_mode_10_and_200_in_128",
     {10, 200},
     {toMessageMode, readOf(128), readOf(128), readOf(128)},
     {last(10), more(128), last(72)}},
    {"message_mode_empty_message", {0, 10}, {toMessageMode, readOf(128), readOf(128)}, {emptyMessage(), last(10)}},
    {"byte_mode_then_message_mode_mid_message",
     {10, 200},
     {readOf(5), toMessageMode, readOf(128), readOf(128)},
     {last(5), last(5), more(128)}},
    {"message_mode_then_byte_mode_mid_message",
     {10, 200},
     {toMessageMode, readOf(5), toByteMode, readOf(256)},
     {more(5), last(205)}},
};

class ClientRead : public ::testing::TestWithParam<std::tuple<DuplexCase, Reading>> {};

TEST_P(ClientRead, InTheEndsReadMode)
{
    const auto& [c, reading] = GetParam();
    std::string name = uniqueName(c.name);
    Io io = reading == Reading::readFile ? Io::synchronous : Io::overlapped;
    // Big enough that the writes never wait for the reader.
    HANDLE server = support::createServerOrThrow(name, Io::synchronous, 4096);
    HANDLE client = support::openClientOrThrow(name, io);

    std::vector<Bytes> written;
    for (std::size_t m = 0; m < c.messages.size(); ++m) {
        written.push_back(messageBytes(m, c.messages[m]));
        ASSERT_EQ(writeMessage(server, written.back()), ERROR_SUCCESS);
    }

    boost::asio::io_context context;
    winpipe::stream_handle stream(context);
    if (reading == Reading::streamHandle)
        stream.assign(client);

    std::vector<Piece> pieces;
    Bytes received;
    for (const Step& step : c.steps) {
        if (step.kind != Step::read) {
            DWORD mode = step.kind == Step::messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
            ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << GetLastError();
            DWORD state = 0xFFFF;
            ASSERT_TRUE(GetNamedPipeHandleStateA(client, &state, nullptr, nullptr, nullptr, nullptr, 0));
            EXPECT_EQ(state, mode);
            continue;
        }
        Bytes buffer(step.size, support::Reader::unreadByte);
        Piece piece;
        if (reading == Reading::readFile) {
            DWORD read = 0xFFFF;
            SetLastError(ERROR_SUCCESS);
            BOOL ok = ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
            piece = {ok ? boost::system::error_code() : support::win32Error(GetLastError()), read};
        } else {
            bool done = false;
            stream.async_read_some(boost::asio::buffer(buffer),
                                   [&](const boost::system::error_code& error, std::size_t bytes) {
                                       piece = {error, bytes};
                                       done = true;
                                   });
            runReady(context);
            ASSERT_TRUE(done) << "a read of waiting bytes did not complete";
        }
        pieces.push_back(piece);
        received.insert(received.end(), buffer.begin(), buffer.begin() + piece.bytes);
        EXPECT_TRUE(std::all_of(buffer.begin() + piece.bytes, buffer.end(),
                                [](std::uint8_t b) { return b == support::Reader::unreadByte; }))
            << "read " << pieces.size() << " changed its buffer past the bytes it reported";
    }
    EXPECT_EQ(pieces, c.expected);

    // The bytes read are the first ones written, in order.
    Bytes all;
    for (const Bytes& message : written)
        all.insert(all.end(), message.begin(), message.end());
    all.resize(received.size());
    EXPECT_EQ(received, all);

    if (reading == Reading::readFile)
        CloseHandle(client);
    CloseHandle(server);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRead,
                         ::testing::Combine(::testing::ValuesIn(duplexCases),
                                            ::testing::Values(Reading::readFile, Reading::streamHandle)),
                         [](const ::testing::TestParamInfo<std::tuple<DuplexCase, Reading>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Reading::readFile ? "_readfile" : "_stream");
                         });

// A blocking ReadFile waits for the server end's message, and ends with the
// broken pipe when the server end closes from another thread.
TEST(BlockingReadFile, WaitsForAMessageAndForTheEnd)
{
    std::string name = uniqueName("blocking-read");
    HANDLE server = support::createServerOrThrow(name, Io::synchronous);
    HANDLE client = support::openClientOrThrow(name);
    Bytes message = messageBytes(0, 100);
    std::thread writer([&] {
        EXPECT_EQ(writeMessage(server, message), ERROR_SUCCESS);
        CloseHandle(server);
    });
    Bytes buffer(128);
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(client, buffer.data(), 128, &read, nullptr)) << GetLastError();
    EXPECT_EQ(read, 100u);
    buffer.resize(read);
    EXPECT_EQ(buffer, message);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReadFile(client, buffer.data(), 100, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    writer.join();
    DWORD instances = 5;
    EXPECT_TRUE(GetNamedPipeHandleStateA(client, nullptr, &instances, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(instances, 0u) << "the client end still counts the closed server end";
    CloseHandle(client);
}

// PIPE_NOWAIT: a read with nothing to take fails at once with ERROR_NO_DATA.
TEST(NoWaitReadFile, FailsAtOnceWithNothingToRead)
{
    std::string name = uniqueName("nowait-read");
    HANDLE server = support::createServerOrThrow(name, Io::synchronous);
    HANDLE client = support::openClientOrThrow(name);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    Bytes buffer(128);
    DWORD read = 7;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReadFile(client, buffer.data(), 128, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_EQ(read, 0u);
    ASSERT_EQ(writeMessage(server, messageBytes(0, 10)), ERROR_SUCCESS);
    EXPECT_TRUE(ReadFile(client, buffer.data(), 128, &read, nullptr));
    EXPECT_EQ(read, 10u);
    CloseHandle(client);
    CloseHandle(server);
}

// A ReadFile of no bytes into no buffer, with a message waiting, takes
// nothing, as under Wine: in byte mode it succeeds, in message mode it says
// that more data waits; the next read takes the message whole.
TEST(EmptyReadFile, TakesNothingOfAWaitingMessage)
{
    for (bool messageMode : {false, true}) {
        SCOPED_TRACE(messageMode ? "message mode" : "byte mode");
        std::string name = uniqueName(messageMode ? "empty-read-message" : "empty-read-byte");
        HANDLE server = support::createServerOrThrow(name, Io::synchronous);
        HANDLE client = support::openClientOrThrow(name);
        DWORD mode = messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
        Bytes message = messageBytes(0, 10);
        ASSERT_EQ(writeMessage(server, message), ERROR_SUCCESS);
        DWORD read = 7;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ReadFile(client, nullptr, 0, &read, nullptr), !messageMode);
        EXPECT_EQ(GetLastError(), messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS);
        EXPECT_EQ(read, 0u);
        Bytes buffer(128);
        EXPECT_TRUE(ReadFile(client, buffer.data(), 128, &read, nullptr)) << GetLastError();
        buffer.resize(read);
        EXPECT_EQ(buffer, message);
        CloseHandle(client);
        CloseHandle(server);
    }
}

}  // namespace
}  // namespace layer
