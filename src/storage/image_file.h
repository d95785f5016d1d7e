// Storage layer: the image file as the transfers see it.
//
// Every transfer behaves as if it opened "file.sys" for reading and writing,
// transferred and closed it again: each write is in the file when it returns,
// and a transfer finds the image gone, replaced or inaccessible as soon as that
// happens. To get there without a path lookup and a system call per transfer,
// the file stays mapped into memory (shared with the file, so every write is
// in the file at once), and the file and its directory are watched (inotify,
// delivered as SIGIO). After any event the file is looked up again; if it is
// no longer the same readable and writable 16 MiB file, every transfer opens it
// afresh, exactly as a transfer without the mapping would, until an open
// succeeds on a file that can be mapped again.
#pragma once

#include <sys/types.h>

class ImageFile {
public:
    explicit ImageFile(const char *path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    // False when the file could not be opened; then nothing was transferred.
    // A read that meets the end of the file fills only the bytes it found.
    bool read(void *buffer, int offset, int length);
    bool write(const void *buffer, int offset, int length);

private:
    bool mapped();          // the mapping is still the image: nothing happened since
    void map(int fd);       // maps a freshly opened file if it can be kept; closes the descriptor
    void unmap();
    bool transfer_mapped(void *buffer, int offset, int length, bool writing);

    const char *path_;
    char *image_ = nullptr;
    int watch_fd_ = -1;
    int events_seen_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
