// The smallest Boost.Asio program of the program's kind, to compare the
// program's memory with: one thread, one io_context, one pending operation
// (a wait to read on one end of a socketpair that nothing ever writes to).
// It prints "waiting" from inside the event loop once the wait is armed,
// then waits until it is stopped.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

int main()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        std::cerr << "minimal_asio: socketpair failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    boost::asio::io_context io;
    boost::asio::posix::stream_descriptor end(io, ends[0]);
    end.async_wait(boost::asio::posix::descriptor_base::wait_read, [](const boost::system::error_code&) {});
    boost::asio::post(io, [] { std::cout << "waiting" << std::endl; });
    io.run();
    return 1;
}
