// simfs_engine, files: the letters that fill a new file; see letters.h.
#include "engine/letters.h"

#if defined(__x86_64__)
#include <immintrin.h>
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace simfs {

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

namespace {

constexpr size_t kRun = 1024;  // values made at a time
// The run of values: the window's 31, then kRun more, and room for the
// vector loop's last step, which may go a few values past them.
constexpr size_t kRunRoom = 31 + kRun + 8;

// run[31 ..] from the 31 values before them. The three latest values stay
// in variables, so an output waits for one addition, not for the store and
// load of the value three back.
void next_values_plain(uint32_t *run) {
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
}

// x % 26 for x < 2^31 as a multiplication: 0x4EC4EC4F / 2^35 is 1/26
// closely enough that the quotient is exact in that range.
constexpr uint32_t kOneBy26 = 0x4EC4EC4Fu;

void to_letters_plain(const uint32_t *values, char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = values[i] >> 1;
        const auto quotient = static_cast<uint32_t>((uint64_t{x} * kOneBy26) >> 35);
        data[i] = static_cast<char>('a' + (x - quotient * 26));
    }
}

#if defined(__x86_64__)
// The same eight values at a time. Three steps of r[k] = r[k-31] + r[k-3]
// give r[k] = r[k-31] + r[k-34] + r[k-37] + r[k-9]: no value of eight in a
// row then needs another of them. The eight from nine back are the last two
// vectors made, shifted by one value, and are kept in registers: a load of
// them would span two stores still on their way to memory and wait for both.
__attribute__((target("avx2"))) inline __m256i eight_at(const uint32_t *run, size_t k) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(run + k));
}

__attribute__((target("avx2"))) void next_values_avx2(uint32_t *run) {
    for (size_t k = 31; k < 37; ++k) run[k] = run[k - 31] + run[k - 3];
    __m256i before = eight_at(run, 21), last = eight_at(run, 29);  // the eight ending eight back, and one back
    for (size_t k = 37; k < 31 + kRun; k += 8) {
        // [before[7], last[0..6]]: each 128-bit half of last with the value before it.
        const __m256i halves = _mm256_permute2x128_si256(before, last, 0x21);
        const __m256i nine_back = _mm256_alignr_epi8(last, halves, 12);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(eight_at(run, k - 31), eight_at(run, k - 34)),
                                             _mm256_add_epi32(eight_at(run, k - 37), nine_back));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(run + k), sum);
        before = last;
        last = sum;
    }
}

// 32 values' letters at a time: eight values to a vector, each quotient by
// 26 from the products of the even and of the odd lanes; the packs work
// within 128-bit halves, and the permutation puts the four-byte groups back
// in order.
__attribute__((target("avx2"))) void to_letters_avx2(const uint32_t *values, char *data, size_t n) {
    const __m256i by26 = _mm256_set1_epi32(static_cast<int>(kOneBy26));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i part[4];
        for (int j = 0; j < 4; ++j) {
            const __m256i x =
                _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(values + i + 8 * j)), 1);
            const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, by26), 35);
            const __m256i odd_product = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), by26);
            const __m256i odd = _mm256_slli_epi64(_mm256_srli_epi64(odd_product, 35), 32);
            const __m256i times26 = _mm256_mullo_epi32(_mm256_or_si256(even, odd), _mm256_set1_epi32(26));
            part[j] = _mm256_add_epi32(_mm256_sub_epi32(x, times26), _mm256_set1_epi32('a'));
        }
        const __m256i ab = _mm256_packus_epi32(part[0], part[1]), cd = _mm256_packus_epi32(part[2], part[3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(data + i), bytes);
    }
    to_letters_plain(values + i, data + i, n - i);
}

#endif

bool plain_code_only = false;

#if defined(__x86_64__)
// Asked of the processor once, when the first letters are made, rather than
// by the compiler's probe, which would run at every start. AVX2 is usable
// only where the system also saves the vector registers (OSXSAVE, and the
// SSE and AVX state enabled in XCR0).
bool processor_has_avx2() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6) != 6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}
#endif

bool use_avx2() {
#if defined(__x86_64__)
    static const bool has = processor_has_avx2();
    return has && !plain_code_only;
#else
    return false;
#endif
}

}  // namespace

void Letters::Generator::letters(char *data, size_t length) {
    // The sequence runs on in one array, a whole run of values at a time (a
    // shorter request takes what it needs and moves the window on by as much).
    uint32_t run[kRunRoom];
    while (length > 0) {
        const size_t n = std::min(length, kRun);
        std::copy(window, window + 31, run);
        if (use_avx2()) {
#if defined(__x86_64__)
            next_values_avx2(run);
            to_letters_avx2(run + 31, data, n);
#endif
        } else {
            next_values_plain(run);
            to_letters_plain(run + 31, data, n);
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

// The kept letters go too: the next files make theirs again, the chosen way.
void Letters::use_plain_code(bool on) {
    plain_code_only = on;
    kept.known = false;
}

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

}  // namespace simfs
