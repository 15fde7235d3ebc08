/* Preloaded into the program, makes one of its allocations fail, as when
 * memory runs out at that point.
 *
 *   PIPESERV_FAIL_ALLOCATION=N   the Nth allocation from the start of the
 *                                process returns null (N from 1); every
 *                                other one is served as usual
 *   PIPESERV_ALLOCATION_COUNT=F  the number of allocations so far is kept
 *                                in the file F, which holds a uint64_t
 *
 * An allocation is a call of malloc, calloc, realloc with a new size,
 * aligned_alloc, memalign or posix_memalign: operator new and the C library
 * itself go through these. Only glibc is supported (its __libc_* entry
 * points serve the calls). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static uint64_t failing;  /* 0: none fails */
static uint64_t ownCount; /* used until the count file is mapped */
static uint64_t* count = &ownCount;

static uint64_t parse(const char* text)
{
    uint64_t value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (uint64_t)(*text - '0');
    return value;
}

__attribute__((constructor)) static void setUp(void)
{
    failing = parse(getenv("PIPESERV_FAIL_ALLOCATION"));
    const char* path = getenv("PIPESERV_ALLOCATION_COUNT");
    if (path) {
        /* The descriptor is closed at once: the program's own descriptors
         * are numbered as without this library. */
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* shared = mmap(NULL, sizeof *count, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (shared != MAP_FAILED) {
                *(uint64_t*)shared = ownCount;
                count = shared;
            }
        }
    }
}

/* Counts one allocation; true if it is the one that fails. */
static int fails(void)
{
    uint64_t n = __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
    if (n != failing)
        return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size)
{
    return fails() ? NULL : __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    return fails() ? NULL : __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size)
{
    if (size == 0 || !pointer)
        return pointer ? __libc_realloc(pointer, size) : malloc(size);
    return fails() ? NULL : __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size)
{
    return fails() ? NULL : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void** pointer, size_t alignment, size_t size)
{
    if (fails())
        return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *pointer = p;
    return 0;
}
