#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/image_bytes.h"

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

std::string read_file(const std::string &path) {
    // Read at once into a string of the file's size: images are 16 MiB, and
    // a stream that grows as it reads copies them several times over.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size >= 0) {
        std::string all(static_cast<size_t>(size), '\0');
        in.seekg(0);
        if (in.read(&all[0], size)) return all;
    }
    std::ifstream again(path, std::ios::binary);
    std::ostringstream all;
    all << again.rdbuf();
    return all.str();
}

namespace image_bytes {

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace image_bytes
