/* The program's design done the plainest way, in C, to time the program's
 * start against: the same three threads and the same lines, with no C++
 * runtime and no event loop.
 *
 * A socketpair(AF_UNIX, SOCK_SEQPACKET) stands for the pipe. The main thread
 * prints its two descriptors the way the program prints its handles, starts
 * a writer thread, which sends one 257-byte message (every byte 0x2A), and a
 * reader thread, prints "hello" and joins the reader. The reader receives
 * the message whole with one blocking recv and hands it out in 128-byte
 * pieces, printing "read received" and "data" for each of the three, each
 * line flushed as the program flushes it; its next recv waits for ever.
 *
 *   design_floor [--named DIR]
 *
 * With --named the pipe is named by a file, as any pipe that other processes
 * open by its name must be, at the least that costs: DIR held by a
 * descriptor, a listening SOCK_SEQPACKET socket bound to a name in it
 * through /proc/self/fd, the client's socket connected to that name and
 * accepted, the name removed and the listener closed. */
#define _GNU_SOURCE /* O_PATH, accept4 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "lines.h"

static int ends[2];

static _Noreturn void failed(const char* step, int error)
{
    fprintf(stderr, "design_floor: %s failed: %s\n", step, strerror(error));
    exit(1);
}

static void* writeMessage(void* unused)
{
    (void)unused;
    unsigned char message[257];
    memset(message, 0x2A, sizeof message);
    if (send(ends[1], message, sizeof message, MSG_NOSIGNAL) != (ssize_t)sizeof message)
        failed("send", errno);
    return NULL;
}

static void* readMessages(void* unused)
{
    (void)unused;
    unsigned char whole[65536];
    unsigned char piece[128];
    for (;;) {
        ssize_t length = recv(ends[0], whole, sizeof whole, 0);
        if (length <= 0)
            failed("recv", length < 0 ? errno : EPIPE);
        for (ssize_t at = 0; at < length; at += (ssize_t)sizeof piece) {
            size_t n = (size_t)(length - at) < sizeof piece ? (size_t)(length - at) : sizeof piece;
            memcpy(piece, whole + at, n);
            line("read received");
            line("data");
        }
    }
}

/* ends[0] the server's end, accepted from a socket named in the directory,
 * ends[1] the client's. */
static void connectByName(const char* directory)
{
    int held = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0)
        failed(directory, errno);
    char name[32];
    snprintf(name, sizeof name, "design_floor.%ld", (long)getpid());
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", held, name);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0)
        failed("socket", errno);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0)
        failed("bind", errno);
    if (listen(listener, 1) != 0)
        failed("listen", errno);
    ends[1] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (ends[1] < 0)
        failed("socket", errno);
    if (connect(ends[1], (struct sockaddr*)&address, sizeof address) != 0)
        failed("connect", errno);
    ends[0] = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (ends[0] < 0)
        failed("accept4", errno);
    if (unlinkat(held, name, 0) != 0)
        failed("unlinkat", errno);
    close(listener);
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--named") == 0)
        connectByName(argv[2]);
    else if (argc != 1) {
        fprintf(stderr, "usage: design_floor [--named DIR]\n");
        return 2;
    } else if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        failed("socketpair", errno);
    printHandle(ends[0]);
    printHandle(ends[1]);

    pthread_t writer, reader;
    int error = pthread_create(&writer, NULL, writeMessage, NULL);
    if (error == 0)
        error = pthread_create(&reader, NULL, readMessages, NULL);
    if (error != 0)
        failed("pthread_create", error);
    line("hello");
    pthread_join(reader, NULL);
    return 1;
}
