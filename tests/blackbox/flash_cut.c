/* Preloaded into signfw (LD_PRELOAD) by the black-box tests: the power goes off once a chosen
   number of bytes has been written into the flash image (the file whose path ends in
   "/flash.img"), counted from the program's start. The write that reaches the count is cut short
   there, and the process ends at once as a power cut ends it (SIGKILL): what it wrote before is
   on the host's disk, nothing after. SIGNFW_TEST_FLASH_CUT_BYTES is the count; unset, nothing is
   cut. The count is told on standard error, so that a test can see that the cut came. Built by
   the tests themselves (flash_cut.py), so that it cuts the landed build's program as well. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static unsigned long long s_written;

static unsigned long long cut_bytes(void)
{
    static unsigned long long bytes;
    static int read;
    if (!read)
    {
        const char* text = getenv("SIGNFW_TEST_FLASH_CUT_BYTES");
        bytes = text != NULL ? strtoull(text, NULL, 10) : 0;
        read = 1;
    }
    return bytes;
}

static int is_flash_image(int fd)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = '\0';
    static const char image[] = "/flash.img";
    return (size_t)n >= sizeof image - 1 && strcmp(path + n - (sizeof image - 1), image) == 0;
}

static ssize_t cut_write(pwrite_fn real, int fd, const void* bytes, size_t length, off_t offset)
{
    const unsigned long long limit = cut_bytes();
    if (limit == 0 || !is_flash_image(fd) || s_written + length < limit)
    {
        const ssize_t n = real(fd, bytes, length, offset);
        if (n > 0 && limit != 0 && is_flash_image(fd))
            s_written += (unsigned long long)n;
        return n;
    }
    real(fd, bytes, (size_t)(limit - s_written), offset);
    fprintf(stderr, "flash_cut: power cut after %llu bytes of the flash image\n", limit);
    fflush(stderr);
    kill(getpid(), SIGKILL);
    _exit(128 + SIGKILL);
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset)
{
    static pwrite_fn real;
    if (real == NULL)
        real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    return cut_write(real, fd, bytes, length, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset)
{
    static pwrite_fn real;
    if (real == NULL)
        real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    return cut_write(real, fd, bytes, length, offset);
}
