/* Holds listening local sockets, as a busy machine has them, until it is
 * stopped: listeners [COUNT] (default 10000; 0 holds none).
 *
 * Each is an AF_UNIX stream socket listening at an address of the abstract
 * namespace that the kernel picks. It raises its descriptor limit to fit
 * them, prints "listening COUNT" once they all listen, and waits. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    long count = argc > 1 ? strtol(argv[1], NULL, 10) : 10000;
    if (count < 0) {
        fprintf(stderr, "listeners: the count must be a number, 0 or more\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)count + 16) {
        limit.rlim_cur = (rlim_t)count + 16;
        if (limit.rlim_max < limit.rlim_cur)
            limit.rlim_max = limit.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fprintf(stderr, "listeners: raising the descriptor limit to %ld failed: %s\n", count + 16,
                    strerror(errno));
            return 1;
        }
    }
    for (long i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        /* An address of the family alone: the kernel binds the socket to a
         * new abstract address. */
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        if (fd < 0 || bind(fd, (const struct sockaddr*)&address, sizeof(sa_family_t)) != 0 || listen(fd, 1) != 0) {
            fprintf(stderr, "listeners: socket %ld of %ld failed: %s\n", i + 1, count, strerror(errno));
            return 1;
        }
    }
    printf("listening %ld\n", count);
    fflush(stdout);
    for (;;)
        pause();
}
