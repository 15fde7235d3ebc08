// A server and a client of one message-mode named pipe, in one process, on
// one event loop.
//
// The client sends messages longer than the server's 128-byte reads, one at
// a time. The server puts each message together from the pieces its reads
// hand out (every piece but the last ends with ERROR_MORE_DATA) and answers
// with the message reversed. The client reads each answer whole and checks
// it. Once every answer is checked the client closes its end, and the
// server's pending read ends with ERROR_BROKEN_PIPE.
//
// The same source builds on Windows, against the platform's named pipes and
// Boost.Asio's windows::stream_handle, and on Linux against the winpipe
// layer (find_package(winpipe) in CMake). The block below is all that
// differs. The program prints a line a step; it exits with 0 when every
// answer was right, and otherwise with 1 after a line on standard error.
#if defined(_WIN32)

#include <boost/asio/windows/stream_handle.hpp>
#include <windows.h>

namespace pipes {
using stream_handle = boost::asio::windows::stream_handle;
inline const boost::system::error_category& category()
{
    return boost::system::system_category();
}
inline unsigned long processId()
{
    return GetCurrentProcessId();
}
}  // namespace pipes

#else

#include <unistd.h>

#include <winpipe/error.hpp>
#include <winpipe/stream_handle.hpp>
#include <winpipe/win32.hpp>

namespace pipes {
using stream_handle = winpipe::stream_handle;
inline const boost::system::error_category& category()
{
    return winpipe::win32_category();
}
inline unsigned long processId()
{
    return static_cast<unsigned long>(getpid());
}
}  // namespace pipes

#endif

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace {

// The server's reads, and the pipe's buffers in each direction.
constexpr std::size_t pieceSize = 128;
// The messages the client sends: each longer than a read.
constexpr std::size_t messageSizes[] = {129, 257, 1000, 4096, 20000};

using Bytes = std::vector<char>;

[[noreturn]] void fail(const char* step, const boost::system::error_code& error)
{
    std::fprintf(stderr, "pipe_echo: %s failed: %s (error %d)\n", step, error.message().c_str(), error.value());
    std::exit(1);
}

// A write on a message pipe sends the whole message or fails.
void checkSent(const char* step, const boost::system::error_code& error, std::size_t bytes, std::size_t size)
{
    if (error)
        fail(step, error);
    if (bytes != size) {
        std::fprintf(stderr, "pipe_echo: %s sent %zu bytes of a message of %zu\n", step, bytes, size);
        std::exit(1);
    }
}

boost::system::error_code lastError()
{
    return {static_cast<int>(GetLastError()), pipes::category()};
}

// A piece of a message that goes on. The codes that Asio names, such as
// boost::asio::error::broken_pipe, are compared with those names.
const boost::system::error_code moreData(ERROR_MORE_DATA, pipes::category());

// Message number `index`: letters in an order of its own, so that pieces
// of two messages mixed up, or put together out of order, show.
Bytes message(std::size_t index)
{
    Bytes bytes(messageSizes[index]);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + index) % 26);
    return bytes;
}

Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Reads whole messages in pieces and answers each with the message reversed,
// until the client closes the pipe.
class Server {
public:
    Server(boost::asio::io_context& io, const std::string& name) : stream(io)
    {
        HANDLE end =
            CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                             pieceSize, pieceSize, 0, nullptr);
        if (end == INVALID_HANDLE_VALUE)
            fail("creating the server end", lastError());
        boost::system::error_code error;
        stream.assign(end, error);
        if (error)
            fail("binding the server end to the event loop", error);
    }

    void start() { readPiece(); }
    bool sawTheClientClose() const { return clientClosed; }

private:
    void readPiece()
    {
        stream.async_read_some(boost::asio::buffer(piece), [this](const boost::system::error_code& error,
                                                                  std::size_t bytes) { onPiece(error, bytes); });
    }

    void onPiece(const boost::system::error_code& error, std::size_t bytes)
    {
        if (error == boost::asio::error::broken_pipe && received.empty()) {
            std::printf("server: the client closed the pipe\n");
            clientClosed = true;
            return;
        }
        if (error && error != moreData)
            fail("reading a piece on the server end", error);
        received.insert(received.end(), piece, piece + bytes);
        ++pieces;
        if (error == moreData) {
            readPiece();  // the message goes on
            return;
        }
        std::printf("server: a message of %zu bytes in %zu reads, answered reversed\n", received.size(), pieces);
        answer = reversed(received);
        received.clear();
        pieces = 0;
        // One write is one message: a composed async_write could split it.
        stream.async_write_some(boost::asio::buffer(answer),
                                [this](const boost::system::error_code& error, std::size_t bytes) {
                                    checkSent("answering on the server end", error, bytes, answer.size());
                                    readPiece();
                                });
    }

    pipes::stream_handle stream;
    char piece[pieceSize];
    Bytes received;
    std::size_t pieces = 0;
    Bytes answer;
    bool clientClosed = false;
};

// Sends each message in turn and checks the server's answer to it; then
// closes its end.
class Client {
public:
    Client(boost::asio::io_context& io, const std::string& name)
        : stream(io), answer(*std::max_element(std::begin(messageSizes), std::end(messageSizes)))
    {
        HANDLE end = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
        if (end == INVALID_HANDLE_VALUE)
            fail("opening the client end", lastError());
        // A client end reads bytes until it is set to read messages.
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(end, &mode, nullptr, nullptr))
            fail("setting the client end to read messages", lastError());
        boost::system::error_code error;
        stream.assign(end, error);
        if (error)
            fail("binding the client end to the event loop", error);
    }

    void start() { sendNext(); }
    std::size_t answersChecked() const { return checked; }

private:
    void sendNext()
    {
        if (checked == std::size(messageSizes)) {
            std::printf("client: every answer checked; closing the pipe\n");
            stream.close();
            return;
        }
        sent = message(checked);
        stream.async_write_some(boost::asio::buffer(sent),
                                [this](const boost::system::error_code& error, std::size_t bytes) {
                                    checkSent("sending a message from the client end", error, bytes, sent.size());
                                    readAnswer();
                                });
    }

    void readAnswer()
    {
        stream.async_read_some(boost::asio::buffer(answer), [this](const boost::system::error_code& error,
                                                                   std::size_t bytes) {
            // The buffer holds the longest answer whole,
            // so more-data is an error here too.
            if (error)
                fail("reading the answer on the client end", error);
            if (Bytes(answer.begin(), answer.begin() + bytes) != reversed(sent)) {
                std::fprintf(stderr,
                             "pipe_echo: the answer to message %zu (%zu bytes) is not "
                             "the message reversed: %zu bytes came back\n",
                             checked + 1, sent.size(), bytes);
                std::exit(1);
            }
            ++checked;
            std::printf("client: answer %zu of %zu, %zu bytes, checked\n", checked, std::size(messageSizes), bytes);
            sendNext();
        });
    }

    pipes::stream_handle stream;
    Bytes sent;
    Bytes answer;
    std::size_t checked = 0;
};

}  // namespace

int main()
{
    // A name of this process's own.
    const std::string name = "\\\\.\\pipe\\winpipe-example-" + std::to_string(pipes::processId());
    boost::asio::io_context io;
    Server server(io, name);
    Client client(io, name);
    server.start();
    client.start();
    io.run();  // until both ends have nothing left to do
    if (client.answersChecked() != std::size(messageSizes) || !server.sawTheClientClose()) {
        std::fprintf(stderr, "pipe_echo: the event loop ran out of work with %zu of %zu answers checked\n",
                     client.answersChecked(), std::size(messageSizes));
        return 1;
    }
    return 0;
}
