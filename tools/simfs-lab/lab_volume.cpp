// A fresh volume in a temporary directory, driven as simfs drives its own.
#include "lab_volume.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "shell/shell.h"
#include "engine/file_system.h"

namespace lab {
namespace {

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
    std::ostringstream text_;
    std::streambuf *saved_;
};

std::string temporary_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "simfs-lab-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    return pattern;
}

}  // namespace

LabVolume::LabVolume() : dir_(temporary_directory()) {
    Collected start_lines;
    try {
        fs_ = std::make_unique<FileSystem>(dir_ + kImage);
    } catch (const std::exception &e) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error(std::string("cannot make a volume: ") + e.what());
    }
}

LabVolume::~LabVolume() {
    {
        Collected exit_line;
        fs_.reset();
    }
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
