// Files: the letters that fill a new file; see letters.h.
#include "fs/letters.h"

#include <cstdlib>
#include <initializer_list>

// Reproduces the sequence of rand() from a table of 31 words and turns it into letters.
// matches_rand() compares the two once per process, and its answer decides whether a Letters draws
// from its own generator or from rand().
Letters::Generator::Generator(unsigned seed) : state{} {
    // The table is seeded with a Lehmer sequence; the first 310 outputs are
    // thrown away.
    state[0] = static_cast<int32_t>(seed == 0 ? 1 : seed);
    int32_t word = state[0];
    for (int i = 1; i < 31; ++i) {
        // Schrage's split keeps 16807 * word mod 2147483647 within 32 bits: 1 gives 16807, then
        // 282475249, then 1622650073. A negative difference is brought back into range by adding
        // the modulus.
        const long hi = word / 127773, lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        state[i] = word;
    }
    for (int i = 0; i < 310; ++i) next();
}

int32_t Letters::Generator::next() {
    // Added as unsigned so that the sum wraps modulo 2^32; signed overflow would be undefined.
    const uint32_t value = static_cast<uint32_t>(state[front]) + static_cast<uint32_t>(state[rear]);
    state[front] = static_cast<int32_t>(value);
    front = front == 30 ? 0 : front + 1;
    rear = rear == 30 ? 0 : rear + 1;
    return static_cast<int32_t>(value >> 1);
}

bool Letters::matches_rand() {
    static const bool same = [] {
        for (unsigned seed : {0u, 1u, 12345u, 1797000000u, 0x80000001u}) {
            Generator mine(seed);
            srand(seed);
            for (int i = 0; i < 1000; ++i)
                if (mine.next() != rand()) return false;
        }
        return true;
    }();
    return same;
}

Letters::Letters(unsigned seed) : own_(matches_rand()), generator_(seed) {
    // Must come after matches_rand(), whose trial runs reseed rand().
    if (!own_) srand(seed);
}

void Letters::fill(char *data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>('a' + (own_ ? generator_.next() : rand()) % 26);
}
