/* floor_stream KIB: W2's floor, the least the shell can do to make a file of
 * KIB KiB of its letters and read it back out. It spawns clear, makes the
 * image in the current directory at its full size (allocated at once), makes
 * the letters 'a' + rand() % 26 a block at a time and writes them to the
 * image, syncs it, then reads them back to standard output.
 *
 * The letters are rand()'s after srand(time), worked out here by the C
 * library's own additive generator (checked against rand() first), so that a
 * letter costs an addition rather than a call that takes a lock. */
#include <fcntl.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "floor.h"

#define DATA_AREA_OFFSET 528384  /* where the volume's data blocks begin */
#define CHUNK (64 * BLOCK_SIZE)  /* bytes of one write or read */

/* The state of rand(): its last 31 values, oldest first; each new value is
 * the sum of those 31 and 3 back, and rand() gives it shifted right by one. */
struct letters {
    uint32_t window[31];
};

/* srand(seed): 31 words of a Lehmer sequence, of which the fourth is the
 * oldest, then 310 values thrown away. */
static void seed_letters(struct letters *g, unsigned seed) {
    uint32_t words[31], r[31 + 310];
    int32_t word = (int32_t)(seed == 0 ? 1 : seed);
    words[0] = (uint32_t)word;
    for (int i = 1; i < 31; ++i) {
        long hi = word / 127773, lo = word % 127773;
        word = (int32_t)(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        words[i] = (uint32_t)word;
    }
    for (int i = 0; i < 31; ++i) r[i] = words[(i + 3) % 31];
    for (int k = 31; k < 31 + 310; ++k) r[k] = r[k - 31] + r[k - 3];
    memcpy(g->window, r + 310, sizeof g->window);
}

/* The next BLOCK_SIZE values of rand(). */
static void next_values(struct letters *g, uint32_t *values) {
    uint32_t run[31 + BLOCK_SIZE];
    memcpy(run, g->window, sizeof g->window);
    /* The three latest values ride in variables: a value then waits for an
     * addition, not for the store and load of the one three back. */
    uint32_t back3 = run[28], back2 = run[29], back1 = run[30];
    for (int k = 31; k < 31 + BLOCK_SIZE; ++k) {
        uint32_t value = run[k - 31] + back3;
        run[k] = value;
        values[k - 31] = value >> 1;
        back3 = back2;
        back2 = back1;
        back1 = value;
    }
    memcpy(g->window, run + BLOCK_SIZE, sizeof g->window);
}

static int same_as_rand(unsigned seed) {
    struct letters g;
    uint32_t values[BLOCK_SIZE];
    seed_letters(&g, seed);
    next_values(&g, values);
    srand(seed);
    for (int i = 0; i < BLOCK_SIZE; ++i)
        if ((int)values[i] != rand()) return 0;
    return 1;
}

static void make_block(struct letters *g, int own, char *block) {
    if (!own) {
        for (int i = 0; i < BLOCK_SIZE; ++i) block[i] = (char)('a' + rand() % 26);
        return;
    }
    uint32_t values[BLOCK_SIZE];
    next_values(g, values);
    for (int i = 0; i < BLOCK_SIZE; ++i) block[i] = (char)('a' + values[i] % 26);
}

int main(int argc, char **argv) {
    if (argc != 2 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: floor_stream KIB\n");
        return 2;
    }
    const size_t blocks = (size_t)atoi(argv[1]);
    spawn_clear();
    int fd = make_file(IMAGE_NAME, IMAGE_SIZE);

    const unsigned seed = (unsigned)time(NULL);
    struct letters g;
    const int own = same_as_rand(seed);
    seed_letters(&g, seed);
    srand(seed);
    static char chunk[CHUNK];
    for (size_t done = 0; done < blocks;) {
        size_t n = blocks - done < CHUNK / BLOCK_SIZE ? blocks - done : CHUNK / BLOCK_SIZE;
        for (size_t b = 0; b < n; ++b) make_block(&g, own, chunk + b * BLOCK_SIZE);
        off_t at = DATA_AREA_OFFSET + (off_t)(done * BLOCK_SIZE);
        if (pwrite(fd, chunk, n * BLOCK_SIZE, at) != (ssize_t)(n * BLOCK_SIZE)) die("pwrite");
        done += n;
    }
    if (fdatasync(fd) != 0) die("fdatasync");

    for (size_t done = 0; done < blocks * BLOCK_SIZE;) {
        size_t n = blocks * BLOCK_SIZE - done < CHUNK ? blocks * BLOCK_SIZE - done : CHUNK;
        if (pread(fd, chunk, n, DATA_AREA_OFFSET + (off_t)done) != (ssize_t)n) die("pread");
        if (write(1, chunk, n) != (ssize_t)n) die("write");
        done += n;
    }
    close(fd);
    return 0;
}
