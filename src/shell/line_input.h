// simfs_shell, reading the command lines. From a pipe or a file, input is taken as it
// comes, a buffer at a time. At a terminal, lines are edited with readline:
// cursor movement, the session's history, and completion of command words and
// of paths on the volume.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace simfs {

class FileSystem;

namespace shell {

// Set to the signal's number by the handler of SIGINT, SIGTERM and SIGHUP.
// The shell sees it at the prompt and after each command, and leaves through
// its exit path.
extern volatile sig_atomic_t interrupted;

// Turns line editing on for the rest of the run when standard input and
// standard output are both terminals; otherwise nothing changes. `commands`
// are the words completed at the start of a line.
void start_line_editing(FileSystem &fs, std::vector<std::string> commands);

// A whole line is read in already: read_command_line will not wait for it.
bool line_at_hand();

// Shows the prompt for the working directory and reads one line, without its
// line break. False at the end of input, or when Ctrl-C came first.
bool read_command_line(const std::string &working_dir, std::string &line);

}  // namespace shell

}  // namespace simfs
