// simfs_shell: the program entry's command loop over the one process-wide volume.
#pragma once

#include <string>
#include <vector>

namespace simfs {

class FileSystem;

namespace shell {

// Words of a line: the maximal runs of non-white-space characters.
std::vector<std::string> split_command(const std::string &line);

// Drops leading and trailing spaces (only the byte 0x20; tabs stay).
std::string trim_spaces(const std::string &line);

// The size word of "touch" in kilobytes; false when it is refused.
bool parse_size(const std::string &word, unsigned short &size);

// The flag words of "rm" and "cp": they begin with "-" and hold an "r".
bool is_flag_word(const std::string &word);

// Runs one input line against the volume as the loop does once it has read
// it: trim, split, trace, dispatch. False when the line ends the program.
bool execute_line(FileSystem &fs, const std::string &line);

// The command loop: one command per line until "exit", the end of input or a
// signal that ends the program.
void read_commands(FileSystem &fs);

// Runs the program: start-up, then one command per line until "exit", the end
// of input, or SIGINT, SIGTERM or SIGHUP. Returns the exit status.
int run(int argc, char **argv);

}  // namespace shell

}  // namespace simfs
