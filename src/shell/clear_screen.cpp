// simfs_shell: clearing the terminal with the host's "clear"; see clear_screen.h.
#include "shell/clear_screen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

extern char **environ;

namespace simfs {

namespace shell {

void clear_screen() {
    std::cout.flush();
    char name[] = "clear";
    char *argv[] = {name, nullptr};
    pid_t child;
    const int failed = posix_spawnp(&child, name, nullptr, nullptr, argv, environ);
    if (failed != 0) {
        // What sh -c "clear" reports when the PATH has no clear.
        std::fprintf(stderr, "sh: 1: clear: not found\n");
        return;
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

}  // namespace shell

}  // namespace simfs
