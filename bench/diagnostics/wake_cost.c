// What a thread's sleep and wake-up costs on this machine: two threads pass a byte back and forth
// over two pipes, each sleeping in read() until the other writes, pinned to the two cores given
// (the same core twice: no wake-up crosses cores). Prints the CPU of both threads and the wall time
// per hop (one write that wakes a sleeping reader), as "cpu_us_per_hop=X wall_us_per_hop=Y".
//   qm-bench-wake-cost HOPS CORE_A CORE_B
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static int forth[2], back[2];
static long round_trips;
static int echo_core;

static int pin(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

static void* echo(void* unused)
{
    (void)unused;
    char byte;
    if (pin(echo_core) != 0) {
        return NULL;
    }
    for (long i = 0; i < round_trips; i++) {
        if (read(forth[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) {
            break;
        }
    }
    return NULL;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOPS CORE_A CORE_B\n", argv[0]);
        return 2;
    }
    round_trips = atol(argv[1]) / 2;
    echo_core = atoi(argv[3]);
    if (round_trips < 1 || pipe(forth) != 0 || pipe(back) != 0 || pin(atoi(argv[2])) != 0) {
        fprintf(stderr, "cannot set up (hops, pipes or cores)\n");
        return 1;
    }
    pthread_t echoing;
    if (pthread_create(&echoing, NULL, echo, NULL) != 0) {
        return 1;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char byte = 'x';
    for (long i = 0; i < round_trips; i++) {
        if (write(forth[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) {
            fprintf(stderr, "the echo thread stopped\n");
            return 1;
        }
    }
    pthread_join(echoing, NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    struct rusage used;
    getrusage(RUSAGE_SELF, &used);
    const double cpu = seconds(used.ru_utime) + seconds(used.ru_stime);
    const double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    const double hops = 2.0 * (double)round_trips;
    printf("cpu_us_per_hop=%.2f wall_us_per_hop=%.2f\n", cpu / hops * 1e6, wall / hops * 1e6);
    return 0;
}
