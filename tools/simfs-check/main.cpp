// simfs-check [-y] [IMAGE]: checks a simfs image, by default "file.sys" in the
// current directory, and with -y repairs every problem it finds.
//
// Prints each problem with the repair -y makes of it (with -y, each repair
// made), a few lines of each kind and then a count of the rest, and a summary
// line. Exit status: see kAbout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "check/checker.h"
#include "cli/about.h"
#include "format/image_lock.h"
#include "format/journal.h"

namespace simfs {

namespace {

const cli::About kAbout = {"simfs-check", "usage: simfs-check [-y] [IMAGE]",
                           "Checks the simfs image IMAGE (default file.sys) and reports every problem,\n"
                           "each with the repair -y makes of it.\n"
                           "  -y             repair every problem, then check again; inodes that lost\n"
                           "                 their names go to /lost+found\n"
                           "  -h, --help     show this help and exit\n"
                           "  -V, --version  show the version and exit\n"
                           "Exit status:\n"
                           "  0 the volume is clean (with -y: there was nothing to repair)\n"
                           "  1 problems found (with -y: repaired, and the volume is clean now)\n"
                           "  2 the image cannot be read or written, is in use, or the command line is wrong\n"
                           "  4 problems are left after -y\n"
                           "See simfs-check(8)."};

int usage_error(const std::string &message) { return cli::usage_error(kAbout, message, std::cout); }

// The image as the lock protocol of simfs sees it, open while the check runs.
// A repair must be the image's one writer; a plain check of an image in use
// reads between two of the writer's commands.
class Guard {
public:
    explicit Guard(const std::string &image, bool repair) : image_(image), repair_(repair) {
        fd_ = open(image.c_str(), (repair ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat info {};
        if (fd_ >= 0 && (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) journal_ = Journal::state_of(Journal::path_for(image), fd_);
    }
    ~Guard() {
        if (fd_ >= 0) close(fd_);
    }

    // 0 when the check may go on, else the exit status after one line.
    int admit() {
        if (fd_ < 0) return 0;  // the checker reports what it cannot read
        const std::string prefix = "simfs-check: " + image_;
        const std::string unfinished =
            Journal::path_for(image_) + " holds an unfinished command; simfs undoes it at its next start";
        // The check itself takes the locks (a repair as the writer, a plain
        // check between two commands); this only says what it meets.
        const long pid = image_lock::writer_pid(fd_);
        if (repair_) {
            if (pid >= 0) {
                std::cout << prefix << " is " << image_lock::in_use_text(pid) << "; nothing was repaired" << std::endl;
                return 2;
            }
            if (journal_ == Journal::State::hot) {
                std::cout << "simfs-check: " << unfinished << "; nothing was repaired" << std::endl;
                return 2;
            }
            return 0;
        }
        if (pid >= 0) {
            std::cout << prefix << " is " << image_lock::in_use_text(pid) << "; read between two of its commands"
                      << std::endl;
        } else if (journal_ == Journal::State::hot) {
            std::cout << "simfs-check: " << unfinished << std::endl;
        }
        return 0;
    }

private:
    std::string image_;
    bool repair_;
    int fd_ = -1;
    Journal::State journal_ = Journal::State::none;
};

}  // namespace

int check_main(int argc, char **argv) {
    bool repair = false;
    std::string image;
    bool have_image = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const cli::Asked asked = options_done ? cli::Asked::nothing : cli::asked(arg);
        if (asked != cli::Asked::nothing) return cli::answer(kAbout, asked);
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

    Guard guard(image, repair);
    if (const int refused = guard.admit()) return refused;

    const check::Report report = repair ? check::repair_image(image) : check::check_image(image);
    for (const std::string &line : check::report_lines(report)) std::cout << line << std::endl;
    std::cout << check::summary_line(image, report) << std::endl;
    return check::exit_status(report);
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::check_main(argc, argv); }
