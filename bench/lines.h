/* The program's lines as the C programs here print them: each flushed, the
 * handles as 2 * sizeof(void*) upper-case hexadecimal digits. */
#pragma once

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>

static inline void line(const char* text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static inline void printHandle(int fd)
{
    printf("%0*" PRIXPTR "\n", (int)(2 * sizeof(void*)), (uintptr_t)fd);
    fflush(stdout);
}
