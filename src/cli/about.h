// simfs_cli, what every program of simfs says of itself: its usage and description for
// --help, its name and version for --version, and the refusal of a command
// line it cannot take. Each program describes itself once, in an About in its
// main, and asks these before it touches anything: --help and --version only
// print.
#pragma once

#include <iosfwd>
#include <string>

namespace simfs {

namespace cli {

// The one version of every program (project() in CMakeLists.txt).
const char *version();

struct About {
    const char *name;         // the program as it is run: "simfs-check"
    const char *usage;        // "usage: ..." lines, without the last line break
    const char *description;  // the rest of --help, without the last line break
};

enum class Asked { nothing, help, version };

// What a word of the command line asks for: "--help" and "--version", and
// with short_forms also "-h" and "-V".
Asked asked(const std::string &word, bool short_forms = true);

// Prints the usage and description, or "NAME VERSION", on standard output.
// Returns the exit status, 0.
int answer(const About &about, Asked what);

// "NAME: WHY" (unless why is empty), then the usage, on out. Returns the exit
// status of a wrong command line, 2.
int usage_error(const About &about, const std::string &why, std::ostream &out);

}  // namespace cli

}  // namespace simfs
