// The program's work done the plainest way, to time the program's start
// against: no library beyond the C++ runtime, no threads, no event loop.
//
// A socketpair(AF_UNIX, SOCK_SEQPACKET) stands for the pipe. It prints its
// two descriptors the way the program prints its handles, then "hello",
// sends one 257-byte message (every byte 0x2A), receives it whole and hands
// it out in 128-byte pieces, printing "read received" and "data" for each of
// the three, each line flushed as the program does. Then it waits until it
// is stopped.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

void printHandle(int fd)
{
    std::ostringstream text;
    text << std::hex << std::uppercase << std::setfill('0') << std::setw(2 * sizeof(void*))
         << static_cast<std::uintptr_t>(fd);
    std::cout << text.str() << std::endl;
}

}  // namespace

int main()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        std::cerr << "floor: socketpair failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    printHandle(ends[0]);
    printHandle(ends[1]);
    std::cout << "hello" << std::endl;

    unsigned char message[257];
    std::memset(message, 0x2A, sizeof message);
    if (::send(ends[1], message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
        std::cerr << "floor: send failed: " << std::strerror(errno) << std::endl;
        return 1;
    }

    unsigned char whole[sizeof message];
    ssize_t length = ::recv(ends[0], whole, sizeof whole, 0);
    if (length <= 0) {
        std::cerr << "floor: recv failed: " << std::strerror(errno) << std::endl;
        return 1;
    }

    unsigned char piece[128];
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(sizeof piece)) {
        std::size_t n = std::min(sizeof piece, static_cast<std::size_t>(length - at));
        std::memcpy(piece, whole + at, n);
        std::cout << "read received" << std::endl;
        std::cout << "data" << std::endl;
    }

    for (;;)
        ::pause();
}
