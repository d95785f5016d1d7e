// simfs_shell: clearing the terminal with the host's "clear"; see clear_screen.h.
#include "shell/clear_screen.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace simfs {

namespace shell {

namespace {

// The signals this program catches (the shell's leaving signals, the
// terminal's resize, the mapping's bus error). Between vfork and exec the
// child runs in the shell's memory: a handler of the shell's must not run
// there, so the child puts these back to their defaults before it unblocks
// signals. Asking the kernel about every signal instead, as posix_spawn does,
// costs more than the rest of the shell's start.
const int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGBUS};

// Runs in the vfork child and never returns. Only the exec's failure is
// written to the shell's memory, where the shell reads it once the child is
// gone.
[[noreturn]] void become_clear(const sigset_t &shell_mask, volatile int &exec_error) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    for (int number : kCaughtSignals) sigaction(number, &by_default, nullptr);
    sigprocmask(SIG_SETMASK, &shell_mask, nullptr);
    char name[] = "clear";
    char *argv[] = {name, nullptr};
    execvp(name, argv);
    exec_error = errno;
    _exit(127);
}

}  // namespace

void clear_screen() {
    std::cout.flush();
    sigset_t every, shell_mask;
    sigfillset(&every);
    sigprocmask(SIG_SETMASK, &every, &shell_mask);
    volatile int exec_error = 0;
    const pid_t child = vfork();
    if (child == 0) become_clear(shell_mask, exec_error);
    const int spawn_error = child < 0 ? errno : 0;
    sigprocmask(SIG_SETMASK, &shell_mask, nullptr);
    if (child > 0) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    if (spawn_error != 0 || exec_error != 0) {
        // What sh -c "clear" reports when the PATH has no clear.
        std::fprintf(stderr, "sh: 1: clear: not found\n");
    }
}

}  // namespace shell

}  // namespace simfs
