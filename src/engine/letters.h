// simfs_engine, files: the letters that fill a new file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simfs {

// The sequence 'a' + rand() % 26 after srand(seed). The C library's additive
// generator is reproduced here, so that filling a block costs no call per
// byte; it is compared with rand() once per process, and rand() itself is used
// should the two ever differ.
//
// Files made within one second share their seed, and so their letters: the
// first letters of the last seed are kept (up to kKept), and a file of that
// seed copies them instead of working them out again.
class Letters {
public:
    explicit Letters(unsigned seed);
    void fill(char *data, size_t length);
    // The letters are made eight at a time where the processor can (AVX2);
    // on, the plain code makes them everywhere, for a test of both.
    static void use_plain_code(bool on);

    static constexpr size_t kKept = 64 * 1024;

private:
    // Degree 31, separation 3: each output is the sum of the values 31 and 3
    // places back; window holds the last 31, oldest first.
    struct Generator {
        Generator() : window{} {}
        explicit Generator(unsigned seed);
        int32_t next();
        void letters(char *data, size_t length);
        uint32_t window[31];
    };
    static bool matches_rand();
    void take_kept(char *&data, size_t &length);

    bool own_;
    unsigned seed_;
    size_t position_ = 0;   // letters handed out so far
    size_t generated_ = 0;  // letters generator_ has made so far
    Generator generator_;
};

}  // namespace simfs
