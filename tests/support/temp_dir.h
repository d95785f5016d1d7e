// A fresh temporary directory that is the current directory while it lives,
// so that "file.sys" of a test never meets another's.
#pragma once

#include <string>

namespace simfs {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace simfs
