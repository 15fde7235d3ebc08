/* The program's work done the plainest way, in C, to time the program's
 * start against: no C++ runtime, no threads, no event loop.
 *
 * A socketpair(AF_UNIX, SOCK_SEQPACKET) stands for the pipe. It prints its
 * two descriptors the way the program prints its handles, then "hello",
 * sends one 257-byte message (every byte 0x2A), receives it whole and hands
 * it out in 128-byte pieces, printing "read received" and "data" for each of
 * the three, each line flushed as the program flushes it. Then it waits
 * until it is stopped. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lines.h"

int main(void)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        fprintf(stderr, "floor: socketpair failed: %s\n", strerror(errno));
        return 1;
    }
    printHandle(ends[0]);
    printHandle(ends[1]);
    line("hello");

    unsigned char message[257];
    memset(message, 0x2A, sizeof message);
    if (send(ends[1], message, sizeof message, MSG_NOSIGNAL) != (ssize_t)sizeof message) {
        fprintf(stderr, "floor: send failed: %s\n", strerror(errno));
        return 1;
    }

    unsigned char whole[sizeof message];
    ssize_t length = recv(ends[0], whole, sizeof whole, 0);
    if (length <= 0) {
        fprintf(stderr, "floor: recv failed: %s\n", length < 0 ? strerror(errno) : "the other end closed");
        return 1;
    }

    unsigned char piece[128];
    for (ssize_t at = 0; at < length; at += (ssize_t)sizeof piece) {
        size_t n = (size_t)(length - at) < sizeof piece ? (size_t)(length - at) : sizeof piece;
        memcpy(piece, whole + at, n);
        line("read received");
        line("data");
    }

    for (;;)
        pause();
}
