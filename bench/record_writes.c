/* record_writes SIMFS SCRIPT RECORD: runs the shell on a fresh image in the
 * current directory and records, command by command, the bytes of the image
 * that each one changed (write_record.h), for floor_replay to write again.
 *
 * The lines of SCRIPT go to the shell one at a time; after each, the shell's
 * next prompt says the command is over, and the image (seen through a shared
 * mapping of the same file) is compared with the copy of it as it was before
 * the command. Only changed bytes are recorded: a write of bytes that were
 * already there costs the floor nothing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "floor.h"
#include "write_record.h"

/* The end of every prompt: "/path > " in colour. */
static const char kPrompt[] = "\033[32m > \033[0m";
#define PROMPT_LENGTH (sizeof kPrompt - 1)
#define PAGE 4096

struct shell {
    pid_t pid;
    int input, output;  /* our ends of its standard input and output */
    char tail[PROMPT_LENGTH - 1];  /* the last bytes read: a prompt may have begun in them */
    size_t tail_length;
};

static void start_shell(struct shell *shell, const char *program) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    shell->pid = fork();
    if (shell->pid < 0) die("fork");
    if (shell->pid == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(quiet, 2);
        execl(program, program, (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    shell->input = in[1];
    shell->output = out[0];
    shell->tail_length = 0;
}

/* Reads the shell's output until one more prompt has come; 0 at its end. */
static int await_prompt(struct shell *shell) {
    char window[PROMPT_LENGTH + 65536];
    for (;;) {
        memcpy(window, shell->tail, shell->tail_length);
        ssize_t got = read(shell->output, window + shell->tail_length, sizeof window - shell->tail_length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        size_t length = shell->tail_length + (size_t)got;
        const char *found = memmem(window, length, kPrompt, PROMPT_LENGTH);
        /* Keep what may be the start of the next prompt. */
        const char *rest = found ? found + PROMPT_LENGTH : window;
        size_t left = (size_t)(window + length - rest);
        size_t keep = left < sizeof shell->tail ? left : sizeof shell->tail;
        memcpy(shell->tail, window + length - keep, keep);
        shell->tail_length = keep;
        if (found) return 1;
    }
}

struct range {
    uint32_t offset, length;
};

struct ranges {
    struct range *items;
    size_t count, capacity;
};

static void add_byte(struct ranges *ranges, uint32_t at) {
    if (ranges->count > 0) {
        struct range *last = &ranges->items[ranges->count - 1];
        if (at - (last->offset + last->length) < MERGE_GAP) {
            last->length = at + 1 - last->offset;
            return;
        }
    }
    if (ranges->count == ranges->capacity) {
        ranges->capacity = ranges->capacity ? 2 * ranges->capacity : 256;
        ranges->items = realloc(ranges->items, ranges->capacity * sizeof *ranges->items);
        if (!ranges->items) die("realloc");
    }
    ranges->items[ranges->count++] = (struct range){at, 1};
}

/* Writes one step: the ranges where image differs from before, which then
 * takes them over. Returns the journal bytes the step needs. */
static size_t record_step(FILE *record, unsigned char *before, const unsigned char *image,
                          struct ranges *ranges) {
    ranges->count = 0;
    for (uint32_t page = 0; page < IMAGE_SIZE; page += PAGE) {
        if (memcmp(before + page, image + page, PAGE) == 0) continue;
        for (uint32_t at = page; at < page + PAGE; ++at)
            if (before[at] != image[at]) add_byte(ranges, at);
    }
    uint32_t count = (uint32_t)ranges->count;
    fwrite(&count, sizeof count, 1, record);
    size_t journal = 0;
    for (size_t i = 0; i < ranges->count; ++i) {
        const struct range *r = &ranges->items[i];
        fwrite(r, RANGE_HEAD_SIZE, 1, record);
        fwrite(image + r->offset, 1, r->length, record);
        memcpy(before + r->offset, image + r->offset, r->length);
        journal += RANGE_HEAD_SIZE + r->length;
    }
    return journal;
}

static const unsigned char *map_image(void) {
    int fd = open(IMAGE_NAME, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " IMAGE_NAME);
    const unsigned char *image = mmap(NULL, IMAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) die("mmap " IMAGE_NAME);
    close(fd);
    return image;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: record_writes SIMFS SCRIPT RECORD\n");
        return 2;
    }
    if (access(IMAGE_NAME, F_OK) == 0) {
        fprintf(stderr, "record_writes: " IMAGE_NAME " is here already; run me in an empty directory\n");
        return 1;
    }
    FILE *script = fopen(argv[2], "r");
    if (!script) die(argv[2]);
    FILE *record = fopen(argv[3], "wb");
    if (!record) die(argv[3]);
    fwrite(RECORD_MAGIC "\0\0\0\0\0\0\0\0", 1, RECORD_HEAD_SIZE, record);

    struct shell shell;
    start_shell(&shell, argv[1]);
    if (!await_prompt(&shell)) {
        fprintf(stderr, "record_writes: the shell ended before its first prompt\n");
        return 1;
    }
    const unsigned char *image = map_image();
    unsigned char *before = calloc(IMAGE_SIZE, 1);
    if (!before) die("calloc");
    struct ranges ranges = {0};
    record_step(record, before, image, &ranges);
    uint32_t steps = 1, journal_most = 0;

    char *line = NULL;
    size_t capacity = 0;
    ssize_t length;
    int exited = 0;
    while (!exited && (length = getline(&line, &capacity, script)) > 0) {
        exited = strcmp(line, "exit\n") == 0 || strcmp(line, "exit") == 0;
        if (write(shell.input, line, (size_t)length) != length) die("write to the shell");
        if (!exited && !await_prompt(&shell)) {
            fprintf(stderr, "record_writes: the shell ended at: %s", line);
            return 1;
        }
        if (exited) {
            close(shell.input);
            while (await_prompt(&shell)) {
            }
            int status;
            if (waitpid(shell.pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "record_writes: the shell's exit failed\n");
                return 1;
            }
        }
        size_t journal = record_step(record, before, image, &ranges);
        if (journal > journal_most) journal_most = (uint32_t)journal;
        ++steps;
    }
    if (!exited) {
        fprintf(stderr, "record_writes: %s has no exit\n", argv[2]);
        return 1;
    }
    fseek(record, 8, SEEK_SET);
    fwrite(&steps, sizeof steps, 1, record);
    fwrite(&journal_most, sizeof journal_most, 1, record);
    if (fclose(record) != 0) die(argv[3]);
    fclose(script);
    free(line);
    free(ranges.items);
    free(before);
    munmap((void *)image, IMAGE_SIZE);
    return 0;
}
