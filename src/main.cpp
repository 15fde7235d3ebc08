// Sends one 257-byte message through a message-mode named pipe whose both
// ends this process holds, and reads it back with a 128-byte buffer on an
// event loop of its own: the message arrives in three reads, and each read's
// completion prints "read received" and "data". Then the next read waits,
// and so does the program, until it is stopped.
#include "PipeServer.hpp"

#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/read.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

namespace {

// Constructed in this order before main runs: bufferSize takes the size of
// readBuffer, so the pipe's buffers and the reader's are the same size.
std::vector<std::uint8_t> writeBuffer(257, 0x2A);  // one byte more than two reads
std::vector<std::uint8_t> readBuffer(serverEnd::bufferSize, 0);
boost::asio::io_service io;
std::string pipeName = "\\\\.\\pipe\\MyPipeServ";
std::int32_t bufferSize = static_cast<std::int32_t>(readBuffer.size());
HANDLE clientHandle = nullptr;

boost::system::error_code lastError()
{
    return {static_cast<int>(GetLastError()), platform::errorCategory()};
}

std::string describeFailure(const char* step, const boost::system::error_code& error)
{
    std::ostringstream text;
    text << step << ' ' << pipeName << " failed: " << error.message() << " (error " << error.value() << ')';
    return text.str();
}

// A step of the run that failed: what was done, on which pipe, and why.
class PipeError : public std::runtime_error {
public:
    PipeError(const char* step, const boost::system::error_code& error)
        : std::runtime_error(describeFailure(step, error))
    {
    }
};

void reportFailure(const std::string& failure)
{
    std::cerr << "pipeserv: " + failure << std::endl;
}

// A handle as 2 * sizeof(void*) upper-case hexadecimal digits.
void printHandle(HANDLE handle)
{
    std::ostringstream text;
    text << std::hex << std::uppercase << std::setfill('0') << std::setw(2 * sizeof(void*))
         << reinterpret_cast<std::uintptr_t>(handle);
    std::cout << text.str() << std::endl;
}

// The writer thread: the whole of writeBuffer as one message.
void writeMessage()
{
    DWORD cbWritten = 0;
    if (!WriteFile(clientHandle, writeBuffer.data(), static_cast<DWORD>(writeBuffer.size()), &cbWritten, nullptr)) {
        reportFailure(describeFailure("writing the message to", lastError()));
        io.stop();
    }
}

// The event-loop thread. The loop runs for as long as a read is outstanding,
// so it only ends after a failure.
void runEventLoop()
{
    try {
        io.run();
    } catch (const std::exception& e) {
        reportFailure(std::string("running the event loop for ") + pipeName + " failed: " + e.what());
    }
}

}  // namespace

PipeServer::PipeServer() : stream(io)
{
    // The first instance of the name, for local clients only: a pipe that
    // another process already serves is refused, not shared. Only this
    // process's user may open it.
    platform::UserOnlySecurity security;
    if (security.error())
        throw PipeError(security.failedStep(), security.error());
    HANDLE servHandle = CreateNamedPipeA(pipeName.c_str(), serverEnd::openMode, serverEnd::pipeMode,
                                         serverEnd::maxInstances, bufferSize, bufferSize, serverEnd::defaultTimeOut,
                                         security.attributes());
    if (servHandle == INVALID_HANDLE_VALUE)
        throw PipeError("creating the server end of", lastError());
    printHandle(servHandle);

    boost::system::error_code error;
    stream.assign(servHandle, error);
    if (error) {
        CloseHandle(servHandle);
        throw PipeError("registering the server end of", error);
    }
}

void PipeServer::startRead()
{
    boost::asio::async_read(stream, boost::asio::buffer(readBuffer), boost::asio::transfer_at_least(1),
                            boost::bind(&PipeServer::handleRead, this, boost::asio::placeholders::error,
                                        boost::asio::placeholders::bytes_transferred));
}

void PipeServer::handleRead(const boost::system::error_code& error, std::size_t /*bytes_transferred*/)
{
    std::cout << "read received" << std::endl;
    std::cout << "data" << std::endl;

    // A message longer than the buffer comes in pieces, all but the last
    // with more-data. Any other error would come back at once on every new
    // read, so the cycle ends here and the loop runs out of work.
    const boost::system::error_code moreData(ERROR_MORE_DATA, platform::errorCategory());
    if (!error || error == moreData)
        startRead();
    else
        reportFailure(describeFailure("reading from", error));
}

int main()
{
    try {
        PipeServer server;

        clientHandle = CreateFileA(pipeName.c_str(), clientEnd::desiredAccess, clientEnd::shareMode, nullptr,
                                   OPEN_EXISTING, clientEnd::flagsAndAttributes, nullptr);
        if (clientHandle == INVALID_HANDLE_VALUE)
            throw PipeError("opening the client end of", lastError());
        printHandle(clientHandle);

        boost::thread clientThread(writeMessage);
        server.startRead();
        boost::thread ioThread(runEventLoop);

        std::cout << "hello" << std::endl;
        ioThread.join();
    } catch (const std::exception& e) {
        reportFailure(e.what());
    }
    // Only a failure, reported above, gets here.
    return 1;
}
