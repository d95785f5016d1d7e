/* The image writes of one run of the shell, command by command: made by
 * record_writes, played back by floor_replay.
 *
 *   head, 16 bytes:  "SIMFSWR1", u32 steps, u32 the most journal bytes of a step
 *   each step:       u32 ranges, then for each range
 *                    u32 offset in the image, u32 length, the length new bytes
 *
 * Step 0 is the start on no image (the fresh volume's bytes), then one step
 * for each command line, and last the exit. A range is a run of changed bytes;
 * runs closer than MERGE_GAP are one range, as one write would make them.
 * Integers are in the host's byte order: a record is made and played back on
 * one machine. */
#ifndef SIMFS_BENCH_WRITE_RECORD_H
#define SIMFS_BENCH_WRITE_RECORD_H

#include <stdint.h>
#include <string.h>

#define RECORD_MAGIC "SIMFSWR1"
#define RECORD_HEAD_SIZE 16
#define RANGE_HEAD_SIZE 8
#define MERGE_GAP 16

/* The floor's journal: a header, then for each range of a step its head
 * (offset and length) and the old bytes. */
#define JOURNAL_HEAD_SIZE 64

static inline uint32_t record_u32(const unsigned char *at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

#endif
