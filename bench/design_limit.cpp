// The program's design with nothing else, to time the program's start
// against its own limit: the same two threads (Boost.Thread), an io_context,
// the same six lines, and a socketpair(AF_UNIX, SOCK_STREAM) read through
// Boost.Asio's local stream socket where the program has its pipe.
//
// It prints the two descriptors the way the program prints its handles; a
// writer thread sends one 257-byte message (every byte 0x2A); the event
// thread reads it with async_read and transfer_at_least(1) into a 128-byte
// buffer, re-armed from the handler, which prints "read received" and "data"
// for each of the three reads (128, 128 and 1 bytes); the main thread prints
// "hello" and joins the event thread, whose fourth read waits for ever.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

namespace {

std::vector<std::uint8_t> writeBuffer(257, 0x2A);
std::vector<std::uint8_t> readBuffer(128, 0);
boost::asio::io_context io;
boost::asio::local::stream_protocol::socket server(io);
boost::asio::local::stream_protocol::socket client(io);

// As the program formats its handles, with the C library.
void printHandle(int fd)
{
    char text[2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%0*jX", static_cast<int>(2 * sizeof(void*)), static_cast<std::uintmax_t>(fd));
    std::cout << text << std::endl;
}

void startRead();

void handleRead(const boost::system::error_code& error, std::size_t)
{
    std::cout << "read received" << std::endl;
    std::cout << "data" << std::endl;
    if (!error)
        startRead();
    else
        std::cerr << "design_limit: read failed: " << error.message() << std::endl;
}

void startRead()
{
    boost::asio::async_read(server, boost::asio::buffer(readBuffer), boost::asio::transfer_at_least(1), handleRead);
}

void writeMessage()
{
    boost::system::error_code error;
    boost::asio::write(client, boost::asio::buffer(writeBuffer), error);
    if (error) {
        std::cerr << "design_limit: write failed: " << error.message() << std::endl;
        io.stop();
    }
}

}  // namespace

int main()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::cerr << "design_limit: socketpair failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    server.assign(boost::asio::local::stream_protocol(), ends[0]);
    printHandle(ends[0]);
    client.assign(boost::asio::local::stream_protocol(), ends[1]);
    printHandle(ends[1]);

    boost::thread clientThread(writeMessage);
    startRead();
    boost::thread ioThread([] { io.run(); });
    std::cout << "hello" << std::endl;
    ioThread.join();
    return 1;
}
