/* What the floor programs share: the image's size and name, the spawn of
 * "clear" that every start of the shell makes, making a file, and giving up
 * with a reason. */
#ifndef SIMFS_BENCH_FLOOR_H
#define SIMFS_BENCH_FLOOR_H

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#define IMAGE_NAME "file.sys"
#define IMAGE_SIZE (16 * 1024 * 1024)
#define BLOCK_SIZE 1024

extern char **environ;

static inline void die(const char *what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(1);
}

/* The shell clears the terminal at start by running the host's clear, with
 * TERM unset as in the benchmark, where clear says so on standard error. */
static inline void spawn_clear(void) {
    char name[] = "clear";
    char *argv[] = {name, NULL};
    pid_t child;
    if (posix_spawnp(&child, name, NULL, NULL, argv, environ) != 0) return;
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

/* A new file of size bytes in the current directory, its blocks allocated at
 * once as the shell allocates its image and journal: a write into it later
 * cannot find the disk full. */
static inline int make_file(const char *name, off_t size) {
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die(name);
    int failed = posix_fallocate(fd, 0, size);
    if (failed != 0) {
        errno = failed;
        die("posix_fallocate");
    }
    return fd;
}

#endif
