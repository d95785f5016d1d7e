// simfs_cli: what every program says of itself; see about.h.
#include "cli/about.h"

#include <iostream>

namespace simfs {

namespace cli {

const char *version() { return SIMFS_VERSION; }

// Compares the whole word, case included: "-h" with short_forms false, "--help=x" and an empty
// word all give Asked::nothing.
Asked asked(const std::string &word, bool short_forms) {
    if (word == "--help" || (short_forms && word == "-h")) return Asked::help;
    if (word == "--version" || (short_forms && word == "-V")) return Asked::version;
    return Asked::nothing;
}

int answer(const About &about, Asked what) {
    // Asked::nothing would print the help too, so callers must rule it out first.
    if (what == Asked::version)
        std::cout << about.name << ' ' << version() << std::endl;
    else
        std::cout << about.usage << '\n' << about.description << std::endl;
    return 0;
}

// Nothing exits here: the caller must stop and pass the 2 on as its own status.
int usage_error(const About &about, const std::string &why, std::ostream &out) {
    if (!why.empty()) out << about.name << ": " << why << '\n';
    out << about.usage << std::endl;
    return 2;
}

}  // namespace cli

}  // namespace simfs
