/* floor_replay RECORD: the floor of W1 and W3, the least the shell can do to
 * make the image bytes of RECORD (write_record.h) one command at a time.
 *
 * It spawns clear, makes the image in the current directory (a file of the
 * image's size, allocated at once, mapped) and writes the fresh volume's
 * bytes. Then, for each command, the journal beside the image (also mapped)
 * is opened, takes the old bytes of every range the command changes, then
 * the image takes the new ones, and the journal is marked empty again. At the end one sync puts
 * the image on disk and the empty journal is removed, as at the shell's exit. */
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor.h"
#include "write_record.h"

#define JOURNAL_NAME IMAGE_NAME "-journal"
#define JOURNAL_OPEN_AT 32  /* 1 while a command runs */

static unsigned char *make_mapped_file(const char *name, size_t size, int *fd) {
    *fd = make_file(name, (off_t)size);
    unsigned char *map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    if (map == MAP_FAILED) die("mmap");
    return map;
}

/* Writes one step's ranges into the image, each one's old bytes first into
 * the journal when there is one. Returns where the next step begins. */
static const unsigned char *play_step(const unsigned char *step, unsigned char *image, unsigned char *journal) {
    uint32_t ranges = record_u32(step);
    step += 4;
    unsigned char *entry = journal ? journal + JOURNAL_HEAD_SIZE : NULL;
    if (journal && ranges > 0) journal[JOURNAL_OPEN_AT] = 1;
    for (uint32_t i = 0; i < ranges; ++i) {
        uint32_t offset = record_u32(step), length = record_u32(step + 4);
        if (entry) {
            memcpy(entry, step, RANGE_HEAD_SIZE);
            memcpy(entry + RANGE_HEAD_SIZE, image + offset, length);
            entry += RANGE_HEAD_SIZE + length;
        }
        memcpy(image + offset, step + RANGE_HEAD_SIZE, length);
        step += RANGE_HEAD_SIZE + length;
    }
    if (journal && ranges > 0) journal[JOURNAL_OPEN_AT] = 0;
    return step;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: floor_replay RECORD\n");
        return 2;
    }
    int record_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat about;
    if (record_fd < 0 || fstat(record_fd, &about) != 0) die(argv[1]);
    const unsigned char *record = mmap(NULL, (size_t)about.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, record_fd, 0);
    if (record == MAP_FAILED) die("mmap");
    if (about.st_size < RECORD_HEAD_SIZE || memcmp(record, RECORD_MAGIC, 8) != 0) {
        fprintf(stderr, "floor_replay: %s is not a record of image writes\n", argv[1]);
        return 1;
    }
    uint32_t steps = record_u32(record + 8), journal_size = JOURNAL_HEAD_SIZE + record_u32(record + 12);

    spawn_clear();
    int image_fd, journal_fd;
    unsigned char *image = make_mapped_file(IMAGE_NAME, IMAGE_SIZE, &image_fd);
    const unsigned char *step = play_step(record + RECORD_HEAD_SIZE, image, NULL);
    unsigned char *journal = make_mapped_file(JOURNAL_NAME, journal_size, &journal_fd);
    for (uint32_t i = 1; i < steps; ++i) step = play_step(step, image, journal);

    if (fdatasync(image_fd) != 0) die("fdatasync");
    munmap(journal, journal_size);
    close(journal_fd);
    unlink(JOURNAL_NAME);
    munmap(image, IMAGE_SIZE);
    close(image_fd);
    return 0;
}
