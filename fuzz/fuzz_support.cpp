#include "fuzz_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>

#include "engine/file_system.h"

namespace simfs {

namespace fuzz {
namespace {

// Swallows everything: cheaper than writing to /dev/null.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

std::string scratch;

void remove_scratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

std::string set_up() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // A run that crashed left its scratch directory behind: remove those of
    // processes that are gone.
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(base, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("simfs-fuzz-", 0) != 0) continue;
        const long pid = std::atol(name.c_str() + 11);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ignored);
    }
    scratch = (base / ("simfs-fuzz-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(scratch, ignored);
    if (!std::filesystem::create_directory(scratch, ignored)) {
        std::perror("scratch directory");
        std::abort();
    }
    std::atexit(remove_scratch);
    std::filesystem::current_path(scratch);

    static NullBuffer nowhere;
    std::cout.rdbuf(&nowhere);
    // Host commands ("clear", "rm file.sys") write to the real descriptor.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);

    { FileSystem fresh; }
    return read_image();
}

void write_image(const std::string &bytes) {
    // Written over the old image rather than truncated: the pages stay, and
    // only their bytes change.
    int fd = open("file.sys", O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        std::perror("file.sys");
        std::abort();
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) std::abort();
        done += static_cast<size_t>(put);
    }
    if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) std::abort();
    close(fd);
}

void check_image_size(const char *after) {
    struct stat info {};
    if (stat("file.sys", &info) == 0 && info.st_size > layout::kImageSize) {
        std::fprintf(stderr, "file.sys grew to %lld bytes after %s\n", static_cast<long long>(info.st_size), after);
        std::abort();
    }
}

void copy_image_to(const std::string &path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << read_image();
}

std::string read_image() {
    // One read into a string of the file's size: a stream that grows as it
    // reads copies 16 MiB several times over.
    const int fd = open("file.sys", O_RDONLY);
    if (fd < 0) return "";
    struct stat info {};
    std::string bytes;
    if (fstat(fd, &info) == 0) bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(fd, &bytes[done], bytes.size() - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    close(fd);
    return bytes;
}

}  // namespace fuzz

}  // namespace simfs
