// simfs_lab: a fresh volume in a temporary directory, driven as simfs drives its own.
#include "lab_volume.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "shell/shell.h"
#include "engine/file_system.h"

namespace simfs {

namespace lab {
namespace {

// Runs a file system on an image in a temporary directory of its own and returns what each command
// line prints. The constructor writes the given image, if there is one, before the engine starts
// on that path; the destructor ends the engine before it removes the directory. Output is caught
// by swapping the buffer of the global std::cout, so whatever else the process prints there
// meanwhile is caught too.
const char *const kImage = "/file.sys";

// Standard output collected while it lives: the engine prints through std::cout.
class Collected {
public:
    Collected() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~Collected() { std::cout.rdbuf(saved_); }
    Collected(const Collected &) = delete;
    Collected &operator=(const Collected &) = delete;
    std::string text() const { return text_.str(); }

private:
    // Must stay declared before saved_, whose initializer already uses this stream's buffer.
    std::ostringstream text_;
    std::streambuf *saved_;
};

}  // namespace

std::string temporary_directory(bool in_memory) {
    const bool shm = in_memory && access("/dev/shm", W_OK | X_OK) == 0;
    const std::filesystem::path parent = shm ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "simfs-lab-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern itself; removing the directory is
    // left to the caller.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    return pattern;
}

bool read_whole_file(const std::string &path, std::string &bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        bytes.clear();
        return false;
    }
    // In one read where the host allows it: a stream reads 16 MiB in thousands.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // pread may return less than was asked, so it goes on from done. If the file ends early, bytes
    // keeps what was read and the result is false.
    while (done < bytes.size()) {
        const ssize_t n = pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    const bool whole = done == bytes.size();
    bytes.resize(done);
    return whole;
}

bool write_whole_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that an error in flushing the last bytes counts as well.
    out.close();
    return !out.fail();
}

LabVolume::LabVolume(const std::string &image) : dir_(temporary_directory()) {
    Collected start_lines;
    try {
        if (!image.empty() && !write_whole_file(dir_ + kImage, image))
            throw std::runtime_error("cannot write a copy of the image");
        fs_ = std::make_unique<FileSystem>(dir_ + kImage);
    } catch (const std::exception &e) {
        // The destructor does not run for an object whose constructor throws, so the directory has
        // to be removed here.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error(std::string("cannot make a volume: ") + e.what());
    }
}

LabVolume::~LabVolume() {
    {
        Collected exit_line;
        // Ended while exit_line still collects, so that what the engine prints on its way out is
        // kept off the real output.
        fs_.reset();
    }
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string LabVolume::run(const std::string &line) {
    Collected output;
    shell::execute_line(*fs_, line);
    return output.text();
}

std::string LabVolume::image() const {
    std::string bytes, error;
    if (!read_image_file(dir_ + kImage, bytes, error)) throw std::runtime_error(error);
    return bytes;
}

}  // namespace lab

}  // namespace simfs
