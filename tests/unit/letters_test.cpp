// The letters of a new file: the fast generator against the C library's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/letters.h"

namespace simfs {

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

// Both ways of making them: eight at a time where the processor can, and plainly.
class LettersBothWays : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { Letters::use_plain_code(GetParam()); }
    void TearDown() override { Letters::use_plain_code(false); }
};

INSTANTIATE_TEST_SUITE_P(Code, LettersBothWays, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Plain" : "Vector"; });

TEST_P(LettersBothWays, FillsAreTheSequenceOfRandAfterSrand) {
    const std::vector<std::vector<size_t>> runs = {
        {1},
        {1024},
        {1024, 1024, 1024},
        {1023, 1, 1025},
        {7, 3000, 5},
        {20000},
        // across the end of the kept letters
        {Letters::kKept},
        {Letters::kKept, 1, 3000},
        {1000, Letters::kKept + 5000},
        {Letters::kKept - 1, 2},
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

// Two files of different seeds filled in turns: each takes the kept letters
// from the other, and both still get their own sequence.
TEST(Letters, FillsInTurnsOfTwoSeedsKeepEachSequence) {
    const std::vector<size_t> lengths = {500, 1024, 70000, 3, 2048};
    Letters a(7);
    std::string got_a(lengths[0], '\0'), got_b;
    a.fill(&got_a[0], got_a.size());  // before b takes the kept letters
    Letters b(8);
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string part(lengths[i], '\0');
        b.fill(&part[0], part.size());
        got_b += part;
        if (i + 1 == lengths.size()) break;
        part.assign(lengths[i + 1], '\0');
        a.fill(&part[0], part.size());
        got_a += part;
    }
    EXPECT_EQ(got_a, letters_of_rand(7, got_a.size()));
    EXPECT_EQ(got_b, letters_of_rand(8, got_b.size()));
}

// A file of the seed made while another of the same seed is half filled
// begins the kept letters again, shorter than the first has gone.
TEST(Letters, AFileOfTheSameSeedBeganAgainInTheMiddle) {
    Letters first(7);
    std::string got(5000, '\0');
    first.fill(&got[0], got.size());
    Letters other(8);
    std::string part(6000, '\0');
    other.fill(&part[0], part.size());
    Letters again(7);
    part.assign(100, '\0');
    again.fill(&part[0], part.size());
    part.assign(3000, '\0');
    first.fill(&part[0], part.size());
    got += part;
    EXPECT_EQ(got, letters_of_rand(7, got.size()));
}

}  // namespace

}  // namespace simfs
