/* Diagnostic preload for the benchmark only: answers a one-byte non-blocking MSG_PEEK recv, the
 * liveness probe the server's Redis link makes before each command, with "nothing to read"
 * without entering the kernel, so that a run with and a run without it show what the probe costs.
 * Every other recv goes to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef ssize_t (*recv_function)(int, void *, size_t, int);

ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    if (length == 1 && flags == (MSG_PEEK | MSG_DONTWAIT)) {
        errno = EAGAIN;
        return -1;
    }
    static recv_function real_recv = NULL;
    if (real_recv == NULL) {
        void *symbol = dlsym(RTLD_NEXT, "recv");
        memcpy(&real_recv, &symbol, sizeof real_recv);  /* ISO C has no object-to-function cast */
    }
    return real_recv(fd, buffer, length, flags);
}
