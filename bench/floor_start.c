/* W0's floor: the least a start and exit on an existing image can do. Spawn
 * clear as the shell must, open and map the image, read its first 4 KiB
 * (the super block and both bitmaps' start), and leave. */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "floor.h"

int main(void) {
    spawn_clear();
    int fd = open(IMAGE_NAME, O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open " IMAGE_NAME);
    const unsigned char *image = mmap(NULL, IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) die("mmap");
    unsigned char first[4096];
    memcpy(first, image, sizeof first);
    /* The sum keeps the read from being optimised away. */
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof first; ++i) sum += first[i];
    munmap((void *)image, IMAGE_SIZE);
    close(fd);
    return sum == 0xffffffffu ? 2 : 0;
}
