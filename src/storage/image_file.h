// Storage layer: the image file as the transfers see it.
//
// Every transfer behaves as if it opened "file.sys" for reading and writing,
// transferred and closed it again: each write is in the file when it returns,
// and a transfer finds the image gone, replaced or inaccessible as soon as that
// happens. To get there without a path lookup per transfer, the file stays
// open, and the directory and the file are watched (inotify, delivered as
// SIGIO): while nothing has happened to them, reads are served from a copy of
// the bytes already read, and writes go to the open file and to that copy.
// After any event the file is looked up again; if it is no longer the same,
// readable and writable 16 MiB file, every transfer opens it afresh, exactly
// as before, until an open succeeds on a file that can be kept.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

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
    bool kept();            // the open file is still the image, nothing happened since
    void keep(int fd);      // tries to keep a freshly opened file; closes it otherwise
    void let_go();
    void load_block(int block);

    const char *path_;
    int fd_ = -1;
    int watch_fd_ = -1;
    int events_seen_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<char[]> copy_;  // the image's bytes; pages are touched only as blocks are read
    std::vector<bool> loaded_;      // per 1024-byte block of the image: copy_ holds it
};
