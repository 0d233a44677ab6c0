/* Diagnostic preload for the benchmark only: answers a one-byte non-blocking MSG_PEEK recv, the
 * liveness look the server's Redis link takes before a command after a quiet spell, with "nothing
 * to read" without entering the kernel, so that a run with and a run without it show what the look
 * costs. Every other recv goes to the C library unchanged. The first look it answers is noted on
 * standard error (the server's log): a log without that line means the server took no look and the
 * preload measured nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef ssize_t (*recv_function)(int, void *, size_t, int);

static int look_seen = 0;

ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    if (length == 1 && flags == (MSG_PEEK | MSG_DONTWAIT)) {
        if (!__atomic_exchange_n(&look_seen, 1, __ATOMIC_RELAXED)) {
            fputs("no-liveness-peek: answering the server's liveness looks without a syscall\n", stderr);
        }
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
