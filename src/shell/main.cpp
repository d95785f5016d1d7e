// simfs_shell, program entry of simfs.
#include <string>

#include "cli/about.h"
#include "shell/shell.h"

namespace simfs {

namespace {

// Checks the command line for a request for help or the version before the volume is touched. Such
// a request is answered with this text and ends the program with the status cli::answer gives;
// otherwise the arguments go on unchanged to shell::run, whose result becomes the exit status.
const cli::About kAbout = {"simfs", "usage: simfs [d | debug]",
                           "An interactive shell over a simulated UNIX-style inode file system. The volume\n"
                           "is the 16 MiB image file.sys in the current directory: the first start creates\n"
                           "it, later starts load it. Commands are read one per line, with line editing at\n"
                           "a terminal; 'cmd' lists them, 'exit' (or the end of input) saves and leaves.\n"
                           "  d, debug    as the first word: narrate every internal step\n"
                           "  --help      show this help and exit\n"
                           "  --version   show the version and exit\n"
                           "Any other word is ignored. SIMFS_SYNC=1 puts every step on disk before the next.\n"
                           "Exit status: 0 the volume was saved, 1 the image was refused or not saved.\n"
                           "See simfs(1)."};

}  // namespace

int shell_main(int argc, char **argv) {
    // Only these two words are answered before the shell starts; scripts pass
    // others, which the shell has always ignored.
    for (int i = 1; i < argc; ++i) {
        // Looks at each argument, not just the first, so "simfs debug --version" prints the
        // version and the image is not opened.
        const cli::Asked what = cli::asked(argv[i], false);
        if (what != cli::Asked::nothing) return cli::answer(kAbout, what);
    }
    // run takes "d" or "debug" from argv[1] only.
    return shell::run(argc, argv);
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::shell_main(argc, argv); }
