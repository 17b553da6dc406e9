/* A card that takes no more writes, for the tests that run the real program with a failing card:
 * loaded into signfw with LD_PRELOAD, it makes every write to the card image fail with EIO from
 * the moment a switch file exists, as a worn-out card or a host disk that has gone bad does. The
 * program is not changed: its own write calls go through here.
 *
 *   SIGNFW_CARD_REFUSAL_SWITCH=PATH   writes to the card image fail while PATH exists
 *   SIGNFW_CARD_REFUSAL_IMAGE=NAME    the image's file name (default "sdcard.img")
 *
 * Reads, syncs and every other file stay as they are. Built without the sanitizers, so that it
 * loads into the test build and into the g++ build alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The descriptors the card image is open on (one flag per descriptor below the limit). */
enum
{
    kTrackedDescriptors = 4096
};
static volatile unsigned char s_card_fd[kTrackedDescriptors];

static const char* image_name(void)
{
    const char* name = getenv("SIGNFW_CARD_REFUSAL_IMAGE");
    return name != NULL && name[0] != '\0' ? name : "sdcard.img";
}

static int is_card_image(const char* path)
{
    if (path == NULL)
        return 0;
    const char* slash = strrchr(path, '/');
    return strcmp(slash != NULL ? slash + 1 : path, image_name()) == 0;
}

static void note(int fd, const char* path)
{
    if (fd >= 0 && fd < kTrackedDescriptors)
        s_card_fd[fd] = (unsigned char)is_card_image(path);
}

/* 1 when a write to fd must fail now: the descriptor is the card image's and the switch is on. */
static int refused(int fd)
{
    if (fd < 0 || fd >= kTrackedDescriptors || s_card_fd[fd] == 0)
        return 0;
    const char* sw = getenv("SIGNFW_CARD_REFUSAL_SWITCH");
    if (sw == NULL || sw[0] == '\0' || access(sw, F_OK) != 0)
        return 0;
    errno = EIO;
    return 1;
}

static void* next(const char* symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

/* The mode argument is there when the flags create a file. */
static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_LIKE(name)                                                                                      \
    int name(const char* path, int flags, ...)                                                               \
    {                                                                                                        \
        static int (*real)(const char*, int, ...);                                                           \
        if (real == NULL)                                                                                    \
            real = (int (*)(const char*, int, ...))next(#name);                                              \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        const mode_t mode = mode_of(flags, args);                                                            \
        va_end(args);                                                                                        \
        const int fd = real(path, flags, mode);                                                              \
        note(fd, path);                                                                                      \
        return fd;                                                                                           \
    }

#define OPENAT_LIKE(name)                                                                                    \
    int name(int dir, const char* path, int flags, ...)                                                      \
    {                                                                                                        \
        static int (*real)(int, const char*, int, ...);                                                      \
        if (real == NULL)                                                                                    \
            real = (int (*)(int, const char*, int, ...))next(#name);                                         \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        const mode_t mode = mode_of(flags, args);                                                            \
        va_end(args);                                                                                        \
        const int fd = real(dir, path, flags, mode);                                                         \
        note(fd, path);                                                                                      \
        return fd;                                                                                           \
    }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int close(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))next("close");
    if (fd >= 0 && fd < kTrackedDescriptors)
        s_card_fd[fd] = 0;
    return real(fd);
}

#define PWRITE_LIKE(name)                                                                                    \
    ssize_t name(int fd, const void* bytes, size_t length, off_t offset)                                     \
    {                                                                                                        \
        static ssize_t (*real)(int, const void*, size_t, off_t);                                             \
        if (real == NULL)                                                                                    \
            real = (ssize_t(*)(int, const void*, size_t, off_t))next(#name);                                 \
        return refused(fd) ? -1 : real(fd, bytes, length, offset);                                           \
    }

PWRITE_LIKE(pwrite)
PWRITE_LIKE(pwrite64)

ssize_t write(int fd, const void* bytes, size_t length)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void*, size_t))next("write");
    return refused(fd) ? -1 : real(fd, bytes, length);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset)
{
    static ssize_t (*real)(int, const struct iovec*, int, off_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const struct iovec*, int, off_t))next("pwritev");
    return refused(fd) ? -1 : real(fd, pieces, count, offset);
}
