#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/image_bytes.h"

namespace simfs {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "simfs-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// In one read of its size: a stream copied through a string stream takes
// a tenth of a second for an image.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::string all(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(&all[0], static_cast<std::streamsize>(all.size()));
    all.resize(static_cast<size_t>(in.gcount()));
    return all;
}

namespace image_bytes {

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace image_bytes

}  // namespace simfs
