// simfs-check [-y] [IMAGE]: checks a simfs image, by default "file.sys" in the
// current directory, and with -y repairs what has one sound repair.
//
// Prints the repairs made (with -y) and the problems found, a few lines of each
// kind and then a count of the rest, and a summary line. Exit status: 0 clean, 1 problems found, 2 the image cannot be
// read or the command line is wrong.
#include <iostream>
#include <string>

#include "check/checker.h"

namespace {

const char *const kUsage = "usage: simfs-check [-y] [IMAGE]";

int usage_error(const std::string &message) {
    if (!message.empty()) std::cout << "simfs-check: " << message << std::endl;
    std::cout << kUsage << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    bool repair = false;
    std::string image;
    bool have_image = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && (arg == "-h" || arg == "--help")) {
            std::cout << kUsage << std::endl
                      << "Checks the simfs image IMAGE (default file.sys) and reports every problem." << std::endl
                      << "  -y  repair what has one sound repair, then check again" << std::endl
                      << "Exit status: 0 clean, 1 problems found, 2 the image cannot be read." << std::endl;
            return 0;
        }
        if (!options_done && arg == "-y") {
            repair = true;
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else if (have_image) {
            return usage_error("one image at a time");
        } else {
            image = arg;
            have_image = true;
        }
    }
    if (!have_image) image = "file.sys";

    const check::Report report = repair ? check::repair_image(image) : check::check_image(image);
    for (const std::string &line : report.repairs) std::cout << "repaired: " << line << std::endl;
    for (const std::string &line : check::problem_lines(report)) std::cout << line << std::endl;
    std::cout << check::summary_line(image, report) << std::endl;
    return check::exit_status(report);
}
