// Messages on the wire: a message of any size the platform carries comes
// back whole, in either direction, in message and byte read mode, in small
// pieces and at once; two writers never mix their messages; a write given up
// in the middle of its message leaves the pipe usable; a record that this
// layer never sends ends the read that meets it with an error that says so,
// never as data or as the other end gone; and a read after the other end
// left gives what it sent, then the broken pipe, also with a message of
// ours unread there.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

using support::Io;
using winpipe::stream_handle;

constexpr std::size_t MiB = 1024 * 1024;

// ---- Large messages

// Who sends the message, and how.
enum class Sender {
    clientWriteFile,   // WriteFile on a synchronous client end, on a thread of its own
    clientAsyncWrite,  // async_write_some on an overlapped client end's stream handle
    serverAsyncWrite,  // async_write_some on the server end's stream handle
};

// Who reads it, and how: the other end, through a stream handle or ReadFile
// on a thread of its own, in its read mode.
enum class Receiver { serverStream, clientReadFileMessageMode, clientReadFileByteMode, clientStreamMessageMode };

struct LargeCase {
    const char* name;
    std::size_t size;
    Sender sender;
    Receiver receiver;
    std::size_t piece;  // the size of each read; 0 for the whole message at once
};

void PrintTo(const LargeCase& c, std::ostream* os)
{
    *os << c.name;
}

const LargeCase largeCases[] = {
    {"one_byte_past_a_record_in_128_byte_pieces", 65537, Sender::clientWriteFile, Receiver::serverStream, 128},
    {"two_records_exactly_in_65536_byte_pieces", 2 * 65536, Sender::clientWriteFile, Receiver::serverStream, 65536},
    {"two_records_and_a_byte_in_4096_byte_pieces", 2 * 65536 + 1, Sender::clientAsyncWrite, Receiver::serverStream,
     4096},
    {"70000_at_once", 70000, Sender::clientWriteFile, Receiver::serverStream, 0},
    {"16_MiB_written_read_in_128_byte_pieces", 16 * MiB, Sender::clientWriteFile, Receiver::serverStream, 128},
    {"16_MiB_written_read_at_once", 16 * MiB, Sender::clientWriteFile, Receiver::serverStream, 0},
    {"16_MiB_async_written_read_at_once", 16 * MiB, Sender::clientAsyncWrite, Receiver::serverStream, 0},
    {"16_MiB_to_the_client_message_mode_in_4096_byte_pieces", 16 * MiB, Sender::serverAsyncWrite,
     Receiver::clientReadFileMessageMode, 4096},
    {"16_MiB_to_the_client_message_mode_at_once", 16 * MiB, Sender::serverAsyncWrite,
     Receiver::clientReadFileMessageMode, 0},
    {"16_MiB_to_the_client_byte_mode_in_1000_byte_pieces", 16 * MiB, Sender::serverAsyncWrite,
     Receiver::clientReadFileByteMode, 1000},
    {"16_MiB_to_the_client_byte_mode_at_once", 16 * MiB, Sender::serverAsyncWrite, Receiver::clientReadFileByteMode, 0},
    {"1_MiB_to_the_client_stream_in_128_byte_pieces", MiB, Sender::serverAsyncWrite, Receiver::clientStreamMessageMode,
     128},
};

// The pieces of a read and the bytes they brought.
struct Received {
    std::vector<Piece> pieces;
    Bytes bytes;
};

// Reads one message through a stream handle in pieces of `piece` bytes
// until a piece ends it (or fails).
void readThroughStream(stream_handle& stream, std::size_t piece, std::size_t size, Received& into, Bytes& buffer)
{
    buffer.resize(piece == 0 ? size : piece);
    stream.async_read_some(boost::asio::buffer(buffer), [&, piece, size](boost::system::error_code error,
                                                                         std::size_t bytes) {
        into.pieces.push_back({error, bytes});
        into.bytes.insert(into.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
        if (error == support::moreData())
            readThroughStream(stream, piece, size, into, buffer);
    });
}

// Reads with ReadFile until `size` bytes have come (byte mode) or a piece
// ends the message (message mode), or a read fails.
Received readWithReadFile(HANDLE client, std::size_t piece, std::size_t size, bool messageMode)
{
    Received r;
    Bytes buffer(piece == 0 ? size : piece);
    while (r.bytes.size() < size) {
        DWORD read = 0;
        BOOL ok = ReadFile(client, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        r.pieces.push_back({ok ? boost::system::error_code() : support::win32Error(error), read});
        r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + read);
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
            break;
        if (messageMode && error == ERROR_SUCCESS)
            break;
    }
    return r;
}

// Every piece but the last carries ERROR_MORE_DATA; the last ends it.
void expectMessagePieces(const Received& r)
{
    ASSERT_FALSE(r.pieces.empty());
    for (std::size_t i = 0; i + 1 < r.pieces.size(); ++i)
        ASSERT_EQ(r.pieces[i].error, support::moreData()) << "piece " << i << " of " << r.pieces.size();
    EXPECT_FALSE(r.pieces.back().error) << r.pieces.back();
}

class LargeMessage : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeMessage, ComesBackWhole)
{
    const LargeCase& c = GetParam();
    std::string name = uniqueName("large");
    Bytes message = messageBytes(7, c.size);
    boost::asio::io_context io;
    stream_handle server(io);
    support::serve(server, name);
    bool clientStream = c.sender == Sender::clientAsyncWrite || c.receiver == Receiver::clientStreamMessageMode;
    HANDLE client = support::openClientOrThrow(name, clientStream ? Io::overlapped : Io::synchronous);
    stream_handle clientHandle(io);
    if (clientStream)
        clientHandle.assign(client);
    if (c.receiver == Receiver::clientReadFileMessageMode || c.receiver == Receiver::clientStreamMessageMode) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << GetLastError();
    }

    // The sender. A message is one write: boost::asio::async_write would
    // make messages of its pieces of 64 KiB, here as on the platform.
    std::thread writer;
    boost::system::error_code written = boost::asio::error::would_block;
    std::size_t writtenBytes = 0;
    auto wrote = [&](boost::system::error_code error, std::size_t bytes) {
        written = error;
        writtenBytes = bytes;
    };
    switch (c.sender) {
    case Sender::clientWriteFile:
        writer = std::thread([&] {
            written = support::win32Error(writeMessage(client, message));
            writtenBytes = message.size();
        });
        break;
    case Sender::clientAsyncWrite: clientHandle.async_write_some(boost::asio::buffer(message), wrote); break;
    case Sender::serverAsyncWrite: server.async_write_some(boost::asio::buffer(message), wrote); break;
    }

    // The receiver.
    Received r;
    Bytes buffer;
    std::thread reader;
    switch (c.receiver) {
    case Receiver::serverStream: readThroughStream(server, c.piece, c.size, r, buffer); break;
    case Receiver::clientStreamMessageMode: readThroughStream(clientHandle, c.piece, c.size, r, buffer); break;
    case Receiver::clientReadFileMessageMode:
    case Receiver::clientReadFileByteMode:
        reader = std::thread(
            [&] { r = readWithReadFile(client, c.piece, c.size, c.receiver == Receiver::clientReadFileMessageMode); });
        break;
    }
    io.run();
    if (writer.joinable())
        writer.join();
    if (reader.joinable())
        reader.join();

    EXPECT_FALSE(written) << written.message();
    EXPECT_EQ(writtenBytes, message.size());
    EXPECT_EQ(r.bytes.size(), message.size());
    EXPECT_TRUE(r.bytes == message) << "the bytes read are not the message";
    if (c.receiver != Receiver::clientReadFileByteMode)
        expectMessagePieces(r);
    if (c.piece != 0 && c.receiver != Receiver::clientReadFileByteMode) {
        EXPECT_EQ(r.pieces.size(), (c.size + c.piece - 1) / c.piece);
    }
    if (!clientStream)
        CloseHandle(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeMessage, ::testing::ValuesIn(largeCases),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

// Two threads writing through one client end at once: each message comes
// in one piece of its own, never mixed with the other's, whether both send
// large messages, which take several records each and wait to be read, or
// small ones, which go at once as one record while the turn to send is
// free, or one of each.
struct WriterMessages {
    std::size_t count;
    std::size_t first;  // the first one's size; each next one `step` longer
    std::size_t step;
};

struct TwoWritersCase {
    const char* name;
    WriterMessages writers[2];
};

// The pipe's buffers hold 128 bytes (the program's): a small message
// fits them, a large one goes in several records, more than the socket
// holds at once. No message of one writer is like one of the other's: a
// message's bytes come from its index, which repeat them every 256, and
// its size. Many small messages beside a few large ones keep the small
// writer sending while the large one is in the middle of a message.
const TwoWritersCase twoWritersCases[] = {
    {"large_messages", {{8, 200000, 1000}, {8, 200001, 1000}}},
    {"large_and_small_messages", {{4, MiB, 1000}, {4000, 100, 0}}},
    {"small_messages", {{64, 1, 2}, {64, 2, 2}}},
};

class TwoWriters : public ::testing::TestWithParam<TwoWritersCase> {};

TEST_P(TwoWriters, NeverMixTheirMessages)
{
    const TwoWritersCase& c = GetParam();
    std::string name = uniqueName("two-writers");
    boost::asio::io_context io;
    stream_handle server(io);
    support::serve(server, name);
    HANDLE client = support::openClientOrThrow(name);
    std::vector<Bytes> sent[2];
    std::size_t index = 0;
    for (std::size_t w = 0; w < 2; ++w)
        for (std::size_t m = 0; m < c.writers[w].count; ++m)
            sent[w].push_back(messageBytes(index++, c.writers[w].first + c.writers[w].step * m));
    std::vector<DWORD> errors[2];
    std::thread writers[2];
    for (std::size_t w = 0; w < 2; ++w)
        writers[w] = std::thread([&, w] {
            for (const Bytes& m : sent[w])
                errors[w].push_back(writeMessage(client, m));
        });

    std::vector<Bytes> received;
    Bytes buffer(2 * MiB);
    std::function<void()> readNext = [&] {
        server.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code error, std::size_t bytes) {
            ASSERT_FALSE(error) << error.message();
            received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
            if (received.size() < index)
                readNext();
        });
    };
    readNext();
    io.run();
    // A read that failed frees the writers that wait for it to be read.
    if (received.size() < index)
        server.close();
    for (std::thread& t : writers)
        t.join();
    for (std::size_t w = 0; w < 2; ++w)
        EXPECT_EQ(errors[w], std::vector<DWORD>(sent[w].size(), ERROR_SUCCESS));
    // Each writer's messages in its order, each one whole.
    for (std::size_t w = 0; w < 2; ++w) {
        std::vector<Bytes> ofWriter;
        for (const Bytes& m : received)
            if (std::find(sent[w].begin(), sent[w].end(), m) != sent[w].end())
                ofWriter.push_back(m);
        EXPECT_TRUE(ofWriter == sent[w]) << "writer " << w << ": " << ofWriter.size() << " of its messages whole";
    }
    CloseHandle(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoWriters, ::testing::ValuesIn(twoWritersCases),
                         [](const ::testing::TestParamInfo<TwoWritersCase>& info) {
                             return std::string(info.param.name);
                         });

// A write given up in the middle of its message (cancelled while the reader
// takes nothing) leaves the pipe usable: the reader gets the part that was
// sent as a message of its own, ended, and then the next message whole,
// whether the stream handle writes it or WriteFile, whose message fits the
// pipe's buffer and so would go at once if nothing needed ending first.
enum class NextWrite { stream, writeFile };

class CutShort : public ::testing::TestWithParam<NextWrite> {};

TEST_P(CutShort, WriteCancelledInTheMiddleEndsItsMessage)
{
    std::string name = uniqueName("cut-short");
    boost::asio::io_context io;
    stream_handle server(io);
    serveWrittenAhead(server, name);
    stream_handle client(io, support::openClientOrThrow(name, Io::overlapped));

    Bytes large = messageBytes(1, 4 * MiB);
    boost::asio::cancellation_signal signal;
    boost::system::error_code cutShort;
    client.async_write_some(boost::asio::buffer(large),
                            boost::asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code error,
                                                                                   std::size_t) { cutShort = error; }));
    runReady(io);
    signal.emit(boost::asio::cancellation_type::terminal);
    runReady(io);
    EXPECT_EQ(cutShort, boost::asio::error::operation_aborted);

    Bytes next = messageBytes(2, 300);
    boost::system::error_code nextWritten = boost::asio::error::would_block;
    std::thread writer;  // WriteFile waits until the reads make room
    if (GetParam() == NextWrite::stream)
        boost::asio::async_write(client, boost::asio::buffer(next),
                                 [&](boost::system::error_code error, std::size_t) { nextWritten = error; });
    else
        writer = std::thread([&] { nextWritten = support::win32Error(writeMessage(client.native_handle(), next)); });

    // The first read takes the part that was sent, and so makes room for
    // the next message; the second read takes that.
    Received first, second;
    Bytes buffer, secondBuffer;
    readThroughStream(server, 65536, large.size(), first, buffer);
    io.restart();
    io.run();
    // Read on only once the cut message ended: a read that failed there
    // leaves nothing for a second read to wait for.
    if (!first.pieces.empty() && !first.pieces.back().error) {
        readThroughStream(server, 0, 4096, second, secondBuffer);
        io.restart();
        io.run();
    }
    if (writer.joinable())
        writer.join();

    expectMessagePieces(first);
    EXPECT_GT(first.bytes.size(), 0u) << "nothing of the cut message came";
    EXPECT_LT(first.bytes.size(), large.size());
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), large.begin())) << "the part sent came changed";
    EXPECT_FALSE(nextWritten) << nextWritten.message();
    EXPECT_EQ(second.pieces, std::vector<Piece>{last(300)});
    EXPECT_TRUE(second.bytes == next);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutShort, ::testing::Values(NextWrite::stream, NextWrite::writeFile),
                         [](const ::testing::TestParamInfo<NextWrite>& info) {
                             return std::string(info.param == NextWrite::stream ? "next_by_the_stream"
                                                                                : "next_by_WriteFile");
                         });

// ---- Records this layer never sends

// Connects to the listening socket of a pipe whose name after the prefix
// is of lower-case letters, digits and '-' only.
int connectRaw(const std::string& name)
{
    std::string path = listeningSocket(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string record(char kind, std::size_t size)
{
    return std::string(1, kind) + std::string(size, 'x');
}

struct FaultCase {
    const char* name;
    std::vector<std::string> records;  // sent as they are
    std::size_t piecesFirst;           // pieces of a message that come before the fault
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

const FaultCase faultCases[] = {
    {"bad_marker", {record('X', 10)}, 0},
    {"empty_record", {std::string()}, 0},
    {"first_record_short", {record('F', 10)}, 0},
    {"record_longer_than_any_sent", {record('M', 70000)}, 0},
    {"middle_record_without_a_first", {record('C', 65536)}, 0},
    {"last_record_without_a_first", {record('L', 5)}, 0},
    {"whole_message_inside_another", {record('F', 65536), record('M', 5)}, 1},
};

class RecordFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecordFault, EndsTheReadWithAnErrorThatSaysSo)
{
    const FaultCase& c = GetParam();
    std::string name = uniqueName("fault");
    boost::asio::io_context io;
    stream_handle server(io);
    support::serve(server, name);
    int raw = connectRaw(name);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    for (const std::string& r : c.records)
        ASSERT_EQ(::send(raw, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()))
            << std::strerror(errno);
    std::string after = record('M', 5);
    ASSERT_EQ(::send(raw, after.data(), after.size(), MSG_NOSIGNAL), 6);

    std::vector<Piece> pieces;
    Bytes buffer(65536);
    std::function<void()> readNext = [&] {
        server.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code error, std::size_t bytes) {
            pieces.push_back({error, bytes});
            if (pieces.size() < c.piecesFirst + 2)
                readNext();
        });
    };
    readNext();
    io.run();

    ASSERT_EQ(pieces.size(), c.piecesFirst + 2);
    const boost::system::error_code& fault = pieces[c.piecesFirst].error;
    EXPECT_EQ(&fault.category(), &winpipe::win32_category()) << fault.category().name() << ':' << fault.value();
    EXPECT_EQ(static_cast<DWORD>(fault.value()) & 0xF0000000, 0x20000000u) << "not a code of the layer's own";
    EXPECT_NE(fault.message().find("not a pipe end of this layer"), std::string::npos) << fault.message();
    EXPECT_EQ(fault, boost::system::errc::protocol_error);
    // The next message, which this layer would send, reads as it is.
    EXPECT_EQ(pieces.back(), last(5));
    ::close(raw);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordFault, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- Reading after the other end left

// The other end closes with a message of ours unread: reading our end gives
// the broken pipe, as the platform does, through ReadFile and through a
// stream handle, on either end.
TEST(OtherEndGone, WithOurMessageUnreadReadsAsTheBrokenPipe)
{
    for (bool serverReads : {true, false}) {
        SCOPED_TRACE(serverReads ? "the server end reads" : "the client end reads");
        std::string name = uniqueName("left-unread");
        boost::asio::io_context io;
        stream_handle server(io);
        support::serve(server, name);
        HANDLE client = support::openClientOrThrow(name);
        Bytes message = messageBytes(3, 40);
        if (serverReads) {
            boost::system::error_code error;
            boost::asio::write(server, boost::asio::buffer(message), error);
            ASSERT_FALSE(error) << error.message();
            ASSERT_TRUE(CloseHandle(client));
            Bytes buffer(128);
            server.read_some(boost::asio::buffer(buffer), error);
            EXPECT_EQ(error, boost::asio::error::broken_pipe) << error.message();
            std::optional<Piece> piece;
            server.async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code e, std::size_t n) {
                piece = Piece{e, n};
            });
            io.run();
            EXPECT_EQ(piece, failure(ERROR_BROKEN_PIPE));
        } else {
            ASSERT_EQ(writeMessage(client, message), ERROR_SUCCESS);
            server.close();
            Bytes buffer(128);
            DWORD read = 1234;
            SetLastError(ERROR_SUCCESS);
            EXPECT_FALSE(ReadFile(client, buffer.data(), 128, &read, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
            EXPECT_EQ(read, 0u);
            CloseHandle(client);
        }
    }
}

// The other end writes its last message and closes with one of ours
// unread, which resets the connection: its message still comes first,
// whole, and only then the broken pipe, as on the platform, on either end,
// through ReadFile, a stream handle and PeekNamedPipe.
TEST(OtherEndGone, ItsLastMessageComesBeforeTheBrokenPipe)
{
    enum class Reading { readFile, streamHandle, peekThenReadFile };
    for (bool serverStays : {true, false})
        for (Reading reading : {Reading::readFile, Reading::streamHandle, Reading::peekThenReadFile}) {
            const char* readingNames[] = {"ReadFile", "a stream handle", "PeekNamedPipe, then ReadFile"};
            SCOPED_TRACE(std::string(serverStays ? "the server end stays" : "the client end stays") + ", reading by " +
                         readingNames[static_cast<int>(reading)]);
            std::string name = uniqueName("last-message");
            Io io = reading == Reading::streamHandle ? Io::overlapped : Io::synchronous;
            HANDLE server = support::createServerOrThrow(name, io);
            HANDLE client = support::openClientOrThrow(name, io);
            HANDLE stays = serverStays ? server : client;
            HANDLE goes = serverStays ? client : server;
            const Bytes ours = messageBytes(1, 30);
            const Bytes last = messageBytes(2, 20);
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(stays, ours.data(), 30, &written, nullptr));
            ASSERT_TRUE(WriteFile(goes, last.data(), 20, &written, nullptr));
            ASSERT_TRUE(CloseHandle(goes));

            Bytes buffer(128);
            if (reading == Reading::streamHandle) {
                boost::asio::io_context loop;
                stream_handle stream(loop, stays);
                std::vector<Piece> pieces;
                std::function<void(boost::system::error_code, std::size_t)> onRead = [&](boost::system::error_code e,
                                                                                         std::size_t n) {
                    pieces.push_back(Piece{e, n});
                    if (!e)
                        stream.async_read_some(boost::asio::buffer(buffer.data() + 20, 108), onRead);
                };
                stream.async_read_some(boost::asio::buffer(buffer), onRead);
                loop.run();
                EXPECT_EQ(pieces, (std::vector<Piece>{Piece{{}, 20}, failure(ERROR_BROKEN_PIPE)}));
            } else {
                if (reading == Reading::peekThenReadFile) {
                    DWORD peeked = 0, available = 0;
                    ASSERT_TRUE(PeekNamedPipe(stays, buffer.data(), 128, &peeked, &available, nullptr))
                        << GetLastError();
                    EXPECT_EQ(peeked, 20u);
                    EXPECT_EQ(available, 20u);
                }
                DWORD read = 0;
                EXPECT_TRUE(ReadFile(stays, buffer.data(), 128, &read, nullptr)) << GetLastError();
                EXPECT_EQ(read, 20u);
                SetLastError(ERROR_SUCCESS);
                EXPECT_FALSE(ReadFile(stays, buffer.data() + 20, 108, &read, nullptr));
                EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
                CloseHandle(stays);
            }
            EXPECT_TRUE(std::equal(last.begin(), last.end(), buffer.begin()));
        }
}

}  // namespace
}  // namespace layer
