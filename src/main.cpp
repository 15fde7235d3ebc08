// Sends one 257-byte message through a message-mode named pipe whose both
// ends this process holds, and reads it back with a 128-byte buffer on an
// event loop of its own: the message arrives in three reads, and each read's
// completion prints "read received" and "data". Then the next read waits,
// and so does the program, until it is stopped.
//
// Any failure ends the program with one line on standard error, the step
// that failed, the pipe, and the error's message and code, and status 1
// (failure.hpp). Without standard error it runs all the same.
#include "PipeServer.hpp"
#include "failure.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/read.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

namespace {

using failure::checked;
using failure::fail;
using failure::lastError;
using failure::printLine;

// A constant, so that a failure can name the pipe at any time, also while
// the objects below are being made before main.
constexpr char pipeName[] = "\\\\.\\pipe\\MyPipeServ";

// Made first: from here on a failure ends the program with its line.
failure::StartUp startUp(pipeName);

// Constructed in this order before main runs: bufferSize takes the size of
// readBuffer, so the pipe's buffers and the reader's are the same size.
std::vector<std::uint8_t> writeBuffer(257, 0x2A);  // one byte more than two reads
std::vector<std::uint8_t> readBuffer(serverEnd::bufferSize, 0);
// On Windows this creates the loop's completion port. On Linux the loop's
// reactor is created with the first object bound to it, the server end's
// stream, in the same step.
boost::asio::io_service io = checked("creating the event loop for", [] { return boost::asio::io_service(); });
std::int32_t bufferSize = static_cast<std::int32_t>(readBuffer.size());
HANDLE clientHandle = nullptr;

// A handle as 2 * sizeof(void*) upper-case hexadecimal digits.
void printHandle(HANDLE handle)
{
    // Formatted by the C library, which takes less of the start than the
    // streams' first numeric insertion.
    char text[2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%0*jX", static_cast<int>(2 * sizeof(void*)),
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(handle)));
    printLine(text);
}

boost::thread startThread(const char* step, void (*run)())
{
    return checked(step, [run] { return boost::thread(run); });
}

// The writer thread: the whole of writeBuffer as one message.
void writeMessage()
{
    DWORD cbWritten = 0;
    if (!WriteFile(clientHandle, writeBuffer.data(), static_cast<DWORD>(writeBuffer.size()), &cbWritten, nullptr))
        fail("writing the message to", lastError());
}

// The event-loop thread. A read is outstanding at all times, so the loop
// never runs out of work; it only ends with the program.
void runEventLoop()
{
    checked("running the event loop for", [] { io.run(); });
}

}  // namespace

PipeServer::PipeServer() : stream(checked("creating the event loop for", [] { return platform::stream_handle(io); }))
{
    // The first instance of the name, for local clients only: a pipe that
    // another process already serves is refused, not shared. Only this
    // process's user may open it.
    platform::UserOnlySecurity security;
    if (security.error())
        fail(security.failedStep(), security.error());
    HANDLE servHandle = CreateNamedPipeA(pipeName, serverEnd::openMode, serverEnd::pipeMode, serverEnd::maxInstances,
                                         bufferSize, bufferSize, serverEnd::defaultTimeOut, security.attributes());
    if (servHandle == INVALID_HANDLE_VALUE)
        fail("creating the server end of", lastError());
    printHandle(servHandle);

    boost::system::error_code error;
    stream.assign(servHandle, error);
    if (error)
        fail("registering the server end of", error);
}

void PipeServer::startRead()
{
    checked("reading from", [this] {
        boost::asio::async_read(stream, boost::asio::buffer(readBuffer), boost::asio::transfer_at_least(1),
                                boost::bind(&PipeServer::handleRead, this, boost::asio::placeholders::error,
                                            boost::asio::placeholders::bytes_transferred));
    });
}

void PipeServer::handleRead(const boost::system::error_code& error, std::size_t /*bytes_transferred*/)
{
    printLine("read received");
    printLine("data");

    // A message longer than the buffer comes in pieces, all but the last
    // with more-data. Any other error would come back at once on every new
    // read, so it ends the program.
    const boost::system::error_code moreData(ERROR_MORE_DATA, platform::errorCategory());
    if (!error || error == moreData)
        startRead();
    else
        fail("reading from", error);
}

int main()
{
    PipeServer server;

    clientHandle = CreateFileA(pipeName, clientEnd::desiredAccess, clientEnd::shareMode, nullptr, OPEN_EXISTING,
                               clientEnd::flagsAndAttributes, nullptr);
    if (clientHandle == INVALID_HANDLE_VALUE)
        fail("opening the client end of", lastError());
    printHandle(clientHandle);

    boost::thread clientThread = startThread("starting the writer thread for", writeMessage);
    server.startRead();
    boost::thread ioThread = startThread("starting the event loop thread for", runEventLoop);

    printLine("hello");
    ioThread.join();
    // Not reached in a run: a read is always outstanding, so the loop only
    // ends with a failure, which ends the program where it happens.
    return 0;
}
