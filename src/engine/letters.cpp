// simfs_engine, files: the letters that fill a new file; see letters.h.
#include "engine/letters.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>

Letters::Generator::Generator(unsigned seed) : window{} {
    // The table is seeded with a Lehmer sequence; the first 310 outputs are
    // thrown away.
    uint32_t r[344];
    r[0] = static_cast<uint32_t>(seed == 0 ? 1 : seed);
    int32_t word = static_cast<int32_t>(r[0]);
    for (int i = 1; i < 31; ++i) {
        const long hi = word / 127773, lo = word % 127773;
        word = static_cast<int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        r[i] = static_cast<uint32_t>(word);
    }
    for (int i = 31; i < 34; ++i) r[i] = r[i - 31];
    for (int i = 34; i < 344; ++i) r[i] = r[i - 31] + r[i - 3];
    std::copy(r + 344 - 31, r + 344, window);
}

int32_t Letters::Generator::next() {
    const uint32_t value = window[0] + window[28];
    std::copy(window + 1, window + 31, window);
    window[30] = value;
    return static_cast<int32_t>(value >> 1);
}

void Letters::Generator::letters(char *data, size_t length) {
    // The sequence runs on in one array, a whole block of outputs at a time
    // (a shorter request takes what it needs and moves the window on by as
    // much). The three latest values stay in variables, so an output waits
    // for one addition, not for the store and load of the value three back.
    constexpr size_t kRun = 1024;
    uint32_t run[31 + kRun];
    while (length > 0) {
        const size_t n = std::min(length, kRun);
        std::copy(window, window + 31, run);
        uint32_t back3 = run[28], back2 = run[29], back1 = run[30];
        for (size_t k = 31; k < 31 + kRun; k += 4) {
            const uint32_t r0 = back3 + run[k - 31];
            const uint32_t r1 = back2 + run[k - 30];
            const uint32_t r2 = back1 + run[k - 29];
            const uint32_t r3 = r0 + run[k - 28];
            run[k] = r0;
            run[k + 1] = r1;
            run[k + 2] = r2;
            run[k + 3] = r3;
            back3 = r1;
            back2 = r2;
            back1 = r3;
        }
        // x % 26 for x < 2^31 as a multiplication: 0x4EC4EC4F / 2^35 is 1/26
        // closely enough that the quotient is exact in that range.
        for (size_t i = 0; i < n; ++i) {
            const uint32_t x = run[31 + i] >> 1;
            const auto quotient = static_cast<uint32_t>((uint64_t{x} * 0x4EC4EC4Fu) >> 35);
            data[i] = static_cast<char>('a' + (x - quotient * 26));
        }
        std::copy(run + n, run + n + 31, window);
        data += n;
        length -= n;
    }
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

namespace {

// The first letters of the last seed, and the generator at their start and
// after them.
struct KeptLetters {
    bool known = false;
    unsigned seed = 0;
    std::string letters;
    uint32_t start[31];
    uint32_t window[31];
};
KeptLetters kept;

}  // namespace

Letters::Letters(unsigned seed) : own_(matches_rand()), seed_(seed) {
    if (!own_) {
        srand(seed);
        return;
    }
    if (!kept.known || kept.seed != seed) {
        const Generator fresh(seed);
        kept.known = true;
        kept.seed = seed;
        kept.letters.clear();
        std::copy(fresh.window, fresh.window + 31, kept.start);
        std::copy(fresh.window, fresh.window + 31, kept.window);
    }
    std::copy(kept.start, kept.start + 31, generator_.window);
}

// Hands out what the kept letters of this seed hold from position_ on,
// making more of them first while they are short of kKept. Kept letters that
// another file of the seed began again, and that end before position_, are
// of no use here.
void Letters::take_kept(char *&data, size_t &length) {
    while (length > 0 && position_ < kKept && kept.seed == seed_ && position_ <= kept.letters.size()) {
        if (position_ == kept.letters.size()) {
            const size_t more = std::min<size_t>(1024, kKept - position_);
            kept.letters.resize(position_ + more);
            Generator after = generator_;
            std::copy(kept.window, kept.window + 31, after.window);
            after.letters(&kept.letters[position_], more);
            std::copy(after.window, after.window + 31, kept.window);
        }
        const size_t n = std::min(length, kept.letters.size() - position_);
        std::copy_n(kept.letters.data() + position_, n, data);
        position_ += n;
        data += n;
        length -= n;
    }
}

void Letters::fill(char *data, size_t length) {
    if (!own_) {
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>('a' + rand() % 26);
        return;
    }
    take_kept(data, length);
    if (length == 0) return;
    // Past what is kept: the generator goes on from where the letters are,
    // taking over the kept one's state when that is at the same place.
    if (generated_ < position_) {
        if (kept.seed == seed_ && kept.letters.size() == position_) {
            std::copy(kept.window, kept.window + 31, generator_.window);
        } else {
            std::string skipped(position_ - generated_, '\0');
            generator_.letters(&skipped[0], skipped.size());
        }
        generated_ = position_;
    }
    generator_.letters(data, length);
    generated_ += length;
    position_ += length;
}
