// simfs_shell, standard output thrown away while a guard lives. The trace's sink writes
// through std::cout, so the trace goes with it.
#pragma once

#include <iostream>
#include <streambuf>

namespace simfs {

namespace shell {

class DiscardedOutput {
public:
    DiscardedOutput() : saved_(std::cout.rdbuf(&nowhere_)) {}
    ~DiscardedOutput() { std::cout.rdbuf(saved_); }
    DiscardedOutput(const DiscardedOutput &) = delete;
    DiscardedOutput &operator=(const DiscardedOutput &) = delete;

private:
    struct Nowhere : std::streambuf {
        int overflow(int c) override { return c == EOF ? 0 : c; }
        std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
    };
    Nowhere nowhere_;
    std::streambuf *saved_;
};

}  // namespace shell

}  // namespace simfs
