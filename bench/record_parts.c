/* What the kernel charges for the parts of a record, on one thread with no
 * event loop: a socketpair(AF_UNIX, SOCK_SEQPACKET), a record sent and
 * received again, in turns, one way and then the other.
 *
 *   one    send() of the message from one buffer, recvmsg() into one buffer:
 *          what Asio's seq_packet socket makes.
 *   parts  the pipe layer's: sendmsg() of the record's kind byte and the
 *          message as two parts, recvmsg() into the kind byte, the read's
 *          buffer and the end's receive area, three parts.
 *
 *   record_parts ROUNDS RECORDS SIZE...
 *
 * For each round and size, one line: the size, then the nanoseconds a
 * record took one way and the other, of RECORDS records each; the two take
 * turns, the first of them alternating by round. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

enum { largest = 65536 };

static unsigned char message[largest], buffer[largest], area[largest];

static _Noreturn void failed(const char* step, int error)
{
    fprintf(stderr, "record_parts: %s failed: %s\n", step, strerror(error));
    exit(1);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

/* Nanoseconds a record, of count records of size bytes. */
static double oneWay(const int ends[2], size_t size, long count, int parts)
{
    unsigned char kind = 'M', kindIn = 0;
    double start = now();
    for (long i = 0; i < count; i++) {
        ssize_t sent, got;
        if (parts) {
            struct iovec out[2] = {{&kind, 1}, {message, size}};
            struct msghdr record = {.msg_iov = out, .msg_iovlen = 2};
            sent = sendmsg(ends[0], &record, MSG_NOSIGNAL);
            struct iovec in[3] = {{&kindIn, 1}, {buffer, largest}, {area, largest}};
            struct msghdr received = {.msg_iov = in, .msg_iovlen = 3};
            got = recvmsg(ends[1], &received, 0);
        } else {
            sent = send(ends[0], message, size, MSG_NOSIGNAL);
            struct iovec in[1] = {{buffer, largest}};
            struct msghdr received = {.msg_iov = in, .msg_iovlen = 1};
            got = recvmsg(ends[1], &received, 0);
        }
        if (sent < 0)
            failed("send", errno);
        if (got != sent)
            failed("recvmsg", got < 0 ? errno : EPROTO);
    }
    return (now() - start) / count;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: record_parts ROUNDS RECORDS SIZE...\n");
        return 2;
    }
    long rounds = atol(argv[1]), count = atol(argv[2]);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
        failed("socketpair", errno);
    int room = 4 * largest;
    if (setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0)
        failed("setsockopt", errno);
    memset(message, 0x2A, sizeof message);
    for (long r = 0; r < rounds; r++)
        for (int s = 3; s < argc; s++) {
            size_t size = strtoul(argv[s], NULL, 10);
            if (size == 0 || size > largest) {
                fprintf(stderr, "record_parts: %s: give a size from 1 to %d\n", argv[s], largest);
                return 2;
            }
            double took[2];
            int first = r % 2;
            took[first] = oneWay(ends, size, count, first);
            took[!first] = oneWay(ends, size, count, !first);
            printf("%zu %.1f %.1f\n", size, took[0], took[1]);
        }
    return 0;
}
