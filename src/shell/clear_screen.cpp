// simfs_shell: clearing the terminal with the host's "clear"; see clear_screen.h.
#include "shell/clear_screen.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>

extern char **environ;

namespace simfs {

namespace shell {

namespace {

// The signals this program catches (the shell's leaving signals, the
// terminal's resize, the mapping's bus error). Between vfork and exec the
// child runs in the shell's memory: a handler of the shell's must not run
// there, so the child puts these back to their defaults before it unblocks
// signals. Asking the kernel about every signal instead, as posix_spawn does,
// costs about 0.17 ms of every start here. A handler installed anywhere in
// the shell belongs in this list.
const int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGBUS};

// The first "clear" on the PATH that may be run, as execvp would find it,
// but found with access: an exec that fails, on each folder before clear's,
// costs several accesses. "" when there is none.
std::string clear_on_path() {
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        const size_t end = std::min(folders.find(':', from), folders.size());
        const std::string folder = folders.substr(from, end - from);
        // An empty folder in the PATH is the current one.
        const std::string candidate = (folder.empty() ? "." : folder) + "/clear";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == folders.size()) return "";
        from = end + 1;
    }
}

// Runs in the vfork child and never returns. Only the exec's failure is
// written to the shell's memory, where the shell reads it once the child is
// gone. Should the one found not run, execvp tries every folder as it does.
[[noreturn]] void become_clear(const char *found, const sigset_t &shell_mask, volatile int &exec_error) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    for (int number : kCaughtSignals) sigaction(number, &by_default, nullptr);
    sigprocmask(SIG_SETMASK, &shell_mask, nullptr);
    char name[] = "clear";
    char *argv[] = {name, nullptr};
    execve(found, argv, environ);
    execvp(name, argv);
    exec_error = errno;
    _exit(127);
}

}  // namespace

void clear_screen() {
    std::cout.flush();
    const std::string found = clear_on_path();
    int failure = found.empty() ? ENOENT : 0;
    if (failure == 0) {
        sigset_t every, shell_mask;
        sigfillset(&every);
        sigprocmask(SIG_SETMASK, &every, &shell_mask);
        volatile int exec_error = 0;
        const pid_t child = vfork();
        if (child == 0) become_clear(found.c_str(), shell_mask, exec_error);
        failure = child < 0 ? errno : 0;
        sigprocmask(SIG_SETMASK, &shell_mask, nullptr);
        if (child > 0) {
            int status;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            failure = exec_error;
        }
    }
    // What sh -c "clear" reports when the PATH has no clear.
    if (failure != 0) std::fprintf(stderr, "sh: 1: clear: not found\n");
}

}  // namespace shell

}  // namespace simfs
