// simfs-check [-y] [IMAGE]: checks a simfs image, by default "file.sys" in the
// current directory, and with -y repairs every problem it finds.
//
// Prints each problem with the repair -y makes of it (with -y, each repair
// made), a few lines of each kind and then a count of the rest, and a summary
// line. Exit status: see kExitStatus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "check/checker.h"
#include "storage/image_lock.h"
#include "storage/journal.h"

namespace {

const char *const kUsage = "usage: simfs-check [-y] [IMAGE]";
const char *const kExitStatus =
    "Exit status: 0 the volume is clean (with -y: nothing to repair); 1 problems found (with -y: repaired,\n"
    "and the volume is clean now); 2 the image cannot be read or written, is in use, or the command line\n"
    "is wrong; 4 problems are left after -y.";

int usage_error(const std::string &message) {
    if (!message.empty()) std::cout << "simfs-check: " << message << std::endl;
    std::cout << kUsage << std::endl;
    return 2;
}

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
        if (fd_ >= 0) journal_ = Journal::state_of(Journal::path_for(image), info.st_dev, info.st_ino);
    }
    ~Guard() {
        if (fd_ >= 0) close(fd_);
    }

    // 0 when the check may go on, else the exit status after one line.
    int admit() {
        if (fd_ < 0) return 0;  // the checker reports what it cannot read
        const std::string prefix = "simfs-check: " + image_;
        const std::string unfinished =
            image_ + "-journal holds an unfinished command; simfs undoes it at its next start";
        // The check itself takes the locks (a repair as the writer, a plain
        // check between two commands); this only says what it meets.
        const long pid = image_lock::writer_pid(fd_);
        if (repair_) {
            if (pid >= 0) {
                std::cout << prefix << " is " << image_lock::in_use_text(pid) << "; nothing was repaired"
                          << std::endl;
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

int main(int argc, char **argv) {
    bool repair = false;
    std::string image;
    bool have_image = false, options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && (arg == "-h" || arg == "--help")) {
            std::cout << kUsage << std::endl
                      << "Checks the simfs image IMAGE (default file.sys) and reports every problem," << std::endl
                      << "each with the repair -y makes of it." << std::endl
                      << "  -y  repair every problem, then check again; inodes that lost their names go to" << std::endl
                      << "      /lost+found" << std::endl
                      << kExitStatus << std::endl;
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

    Guard guard(image, repair);
    if (const int refused = guard.admit()) return refused;

    const check::Report report = repair ? check::repair_image(image) : check::check_image(image);
    for (const std::string &line : check::report_lines(report)) std::cout << line << std::endl;
    std::cout << check::summary_line(image, report) << std::endl;
    return check::exit_status(report);
}
