// Files: the letters that fill a new file.
#pragma once

#include <cstddef>
#include <cstdint>

// The sequence 'a' + rand() % 26 after srand(seed). The C library's additive
// generator is reproduced here, so that filling a block costs no call per
// byte; it is compared with rand() once per process, and rand() itself is used
// should the two ever differ.
class Letters {
public:
    explicit Letters(unsigned seed);
    void fill(char *data, size_t length);

private:
    // Degree 31, separation 3: each output is the sum of the values 31 and 3
    // places back; window holds the last 31, oldest first.
    struct Generator {
        explicit Generator(unsigned seed);
        int32_t next();
        uint32_t window[31];
    };
    static bool matches_rand();

    bool own_;
    Generator generator_;
};
