// The letters of a new file: the fast generator against the C library's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/letters.h"

namespace {

std::string letters_of_rand(unsigned seed, size_t length) {
    srand(seed);
    std::string out(length, '\0');
    for (char &c : out) c = static_cast<char>('a' + rand() % 26);
    return out;
}

// One file's worth of fills in a row, of these lengths, as one text.
std::string letters_of_fills(unsigned seed, const std::vector<size_t> &lengths) {
    Letters letters(seed);
    std::string out;
    for (size_t n : lengths) {
        std::string part(n, '\0');
        letters.fill(&part[0], n);
        out += part;
    }
    return out;
}

TEST(Letters, FillsAreTheSequenceOfRandAfterSrand) {
    const std::vector<std::vector<size_t>> runs = {
        {1}, {1024}, {1024, 1024, 1024}, {1023, 1, 1025}, {7, 3000, 5}, {20000},
    };
    for (unsigned seed : {0u, 1u, 12345u, 1797000000u, 0x80000001u, 0xffffffffu})
        for (const auto &lengths : runs) {
            size_t total = 0;
            for (size_t n : lengths) total += n;
            ASSERT_EQ(letters_of_fills(seed, lengths), letters_of_rand(seed, total)) << "seed " << seed;
        }
}

TEST(Letters, AGeneratorOfAnEarlierSeedStartsAfreshForTheSameSeed) {
    const std::string first = letters_of_fills(42, {3000});
    letters_of_fills(43, {10});
    EXPECT_EQ(letters_of_fills(42, {3000}), first);
    EXPECT_EQ(first, letters_of_rand(42, 3000));
}

}  // namespace
