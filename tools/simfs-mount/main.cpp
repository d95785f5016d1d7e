// simfs-mount IMAGE MOUNTPOINT [-f] [-o ro]: the volume in the host's tree
// through FUSE, so that real programs work on it. A read-write mount is the
// image's one writer for as long as it is mounted, like the shell; "-o ro"
// never writes the image. Unmounting (umount, fusermount3 -u) or SIGINT and
// SIGTERM end it.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/about.h"
#include "operations.h"
#include "engine/file_system.h"
#include "format/image_lock.h"
#include "shell/words.h"

namespace simfs {

namespace {

const cli::About kAbout = {"simfs-mount", "usage: simfs-mount IMAGE MOUNTPOINT [-f] [-o ro]",
                           "Mounts the simfs image IMAGE on the directory MOUNTPOINT through FUSE, so that\n"
                           "programs work on its files; umount MOUNTPOINT (or fusermount3 -u) unmounts it.\n"
                           "A read-write mount is the image's one writer for as long as it is mounted.\n"
                           "  -f             stay in the foreground; Ctrl-C unmounts\n"
                           "  -o ro          mount read-only: the image is never written\n"
                           "  -o OPTION,...  other mount options, passed to FUSE as they are\n"
                           "  -h, --help     show this help and exit\n"
                           "  -V, --version  show the version and exit\n"
                           "Exit status: 0 unmounted, 1 the image or the mount refused, 2 a wrong command\n"
                           "line. See simfs-mount(8)."};

struct Options {
    std::string image, mountpoint;
    bool foreground = false;
    bool read_only = false;
    std::vector<std::string> fuse_options;  // other -o options go to FUSE as they are
};

// -1 when the options are good, else the exit status after its lines.
int parse(int argc, char **argv, Options &options) {
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const cli::Asked asked = cli::asked(word);
        if (asked != cli::Asked::nothing) return cli::answer(kAbout, asked);
        if (word == "-f") {
            options.foreground = true;
        } else if (word == "-o" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t start = 0; start <= list.size();) {
                const size_t comma = std::min(list.find(',', start), list.size());
                const std::string option = list.substr(start, comma - start);
                if (option == "ro")
                    options.read_only = true;
                else if (!option.empty() && option != "rw")
                    options.fuse_options.push_back(option);
                start = comma + 1;
            }
        } else if (word == "-o") {
            return cli::usage_error(kAbout, "-o needs a value", std::cerr);
        } else if (!word.empty() && word[0] == '-') {
            return cli::usage_error(kAbout, "unknown option '" + word + "'", std::cerr);
        } else {
            places.push_back(word);
        }
    }
    if (places.size() != 2) return cli::usage_error(kAbout, "expects IMAGE and MOUNTPOINT", std::cerr);
    options.image = places[0];
    options.mountpoint = places[1];
    return -1;
}

// An -o value with its commas and backslashes escaped, as FUSE reads them.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The pid of the image's writer, 0 when unknown, -1 when there is none.
long writer_of(const std::string &image) {
    const int fd = open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    const long pid = image_lock::writer_pid(fd);
    close(fd);
    return pid;
}

int fail(const std::string &message) {
    std::cerr << "simfs-mount: " << message << std::endl;
    return 1;
}

// The engine's start lines that a user must see, on standard error: all but
// the two that every load prints. They say what the start did (a command
// undone, files removed while open freed) and why a damaged volume is
// read-only. Once the volume is up, a mount has nobody to tell.
class StartLines : public Notices {
public:
    void start(Start step, const std::string &journal) override {
        if (step != Start::loading && step != Start::loaded) tell(shell::start_words(step, journal));
    }
    void removed_open_files_freed(size_t files) override { tell(shell::freed_words(files)); }
    void damaged(const std::string &image, size_t problems) override { tell(shell::damaged_words(image, problems)); }
    void done() { starting_ = false; }

private:
    void tell(const std::string &line) const {
        if (starting_) std::cerr << "simfs-mount: " << line << std::endl;
    }
    bool starting_ = true;
};

// The engine on the image, opened as a shell would: a read-write mount is
// its one writer, with the journal, and a read-only one a reader that never
// writes. Null after the line that says why not.
std::unique_ptr<FileSystem> open_volume(const Options &options, const std::string &image) {
    if (!options.read_only) {
        const long holder = writer_of(image);
        if (holder >= 0) {
            fail("'" + options.image + "' is in use by another writer" +
                 (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                 "; mount it with -o ro, or end that writer first");
            return nullptr;
        }
    }
    static StartLines start;
    std::unique_ptr<FileSystem> fs;
    try {
        fs = std::make_unique<FileSystem>(
            image, options.read_only ? FileSystem::Access::reader : FileSystem::Access::writer, &start);
    } catch (const VolumeRefused &refused) {
        fail(shell::refusal_words(refused));
        return nullptr;
    }
    start.done();
    return fs;
}

// Whether users other than the one who mounts may reach the volume. Only
// then does the kernel check each request against the modes shown, and so
// ask for a directory's attributes again after every change of its entries:
// the one user a FUSE mount admits otherwise owns every inode, whose modes
// give the owner all the format allows, and the kernel still refuses to run
// a file that no mode lets run.
bool others_may_enter(const Options &options) {
    for (const std::string &option : options.fuse_options)
        if (option == "allow_other" || option == "allow_root") return true;
    return false;
}

// Mounts and serves until the unmount (or SIGINT or SIGTERM, which end it as
// normally); the exit status.
int serve(Mount &mount, const Options &options, const std::string &image, char *program) {
    const pid_t starter = getpid();
    std::string fuse_options = "fsname=" + escaped(image) + ",subtype=simfs";
    if (others_may_enter(options)) fuse_options += ",default_permissions";
    if (mount.read_only) fuse_options += ",ro";
    for (const std::string &option : options.fuse_options) fuse_options += "," + option;
    std::vector<char *> fuse_argv{program, const_cast<char *>("-o"), fuse_options.data()};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());

    fuse_session *session = fuse_session_new(&args, &simfs_operations(), sizeof(fuse_lowlevel_ops), &mount);
    if (session == nullptr) {
        fuse_opt_free_args(&args);
        return fail("cannot start a FUSE session");
    }
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (fuse_session_mount(session, options.mountpoint.c_str()) == 0) {
            fuse_daemonize(options.foreground ? 1 : 0);
            // The daemon's pid, not the starter's, names the writer.
            if (!options.read_only) image_lock::rename_writer(mount.fs->image_fd(), starter);
            status = fuse_session_loop(session) < 0 ? 1 : 0;
            fuse_session_unmount(session);
        } else {
            std::cerr << "simfs-mount: cannot mount on '" << options.mountpoint << "'" << std::endl;
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    fuse_opt_free_args(&args);  // the session may have added to them
    return status;
}

}  // namespace

int mount_main(int argc, char **argv) {
    Options options;
    const int parsed = parse(argc, argv, options);
    if (parsed >= 0) return parsed;
    char resolved[PATH_MAX];
    if (realpath(options.image.c_str(), resolved) == nullptr)
        return fail("cannot open '" + options.image + "': " + std::strerror(errno));
    const std::string image = resolved;
    // Absolute too: the unmount at the end runs after the daemon has left
    // the directory it started in.
    if (realpath(options.mountpoint.c_str(), resolved) != nullptr) options.mountpoint = resolved;

    std::unique_ptr<FileSystem> fs = open_volume(options, image);
    if (!fs) return 1;
    // A damaged volume is served read-only, as the shell opens it, with the
    // line above that says so; the mount stays its one writer all the same,
    // so that nothing changes it while it is mounted.
    Mount mount{fs.get(), !fs->writable(), options.read_only, getuid(), getgid(), {}, {}, {}};
    int status = serve(mount, options, image, argv[0]);
    // Saving the metadata on the way out is the writer's last change; a
    // reader writes nothing.
    if (!fs->shut_down()) status = 1;
    return status;
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::mount_main(argc, argv); }
