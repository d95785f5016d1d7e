// simfs_format: the image file as the transfers see it.
//
// The image stays open and mapped into memory (shared with the file, so every
// write is in the file at once) for the writer's whole life, and the open
// descriptor holds the writer's lock (image_lock.h). Whether the path still
// names that file is asked once per command (`recheck`): when the image was
// deleted or made inaccessible every transfer of the command fails, as if it
// had opened the path; when another file took its place the caller loads it.
//
// A fresh volume is built beside the image ("<image>-new") and renamed into
// place once it is whole, so a death at any moment leaves the old volume, the
// whole new one, or none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "format/content_tag.h"
#include "format/write_recorder.h"

namespace simfs {

class ImageFile {
public:
    explicit ImageFile(std::string path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    enum class Opened { done, absent, refused, in_use };
    // Opens the image the path names as its one writer. Refused, with the
    // reason in `why`, when it is not a regular, readable and writable file of
    // the image size, has more than one name, or another writer holds it
    // (in use, with `why` too).
    // Nothing is written.
    // A reader (writer false) needs only a readable file, takes no lock and
    // can write nothing.
    Opened open_existing(std::string &why, bool writer = true);

    // Makes "<image>-new", of the image size and all zeros, and makes it the
    // file that transfers reach. False, with nothing left behind, when it
    // cannot be made whole.
    bool build_fresh(std::string &why);
    // Renames the fresh file over the image (only where no file is, unless
    // `replace`), synced first when `sync`; the old image is let go.
    bool publish(bool replace, bool sync, std::string &why);
    // Removes the fresh file; transfers reach the old image again.
    void abandon_fresh();
    bool building() const { return fresh_; }
    bool gone() const { return gone_ || open_.image == nullptr; }

    enum class Named { same, gone, replaced };
    // Does the path still name the open image, readable and writable?
    Named recheck();
    void close();  // lets the image and its locks go

    // False when the image is gone; then nothing was transferred.
    bool read(void *buffer, int offset, int length);
    enum class Written { done, gone, failed };
    // Failed: the host did not take the bytes (disk full under a sparse
    // image, the file cut short); `why` says why. Apart: bytes far from
    // what the image was last given, on a page the host seldom has yet.
    Written write(const void *buffer, int offset, int length, bool apart = false);
    bool holds(const void *bytes, int offset, int length);  // the image has these bytes there
    // The journal lines (journal_format::kLine bytes) of the 1024-byte piece
    // that holds [offset, offset + length) where the image has other bytes
    // than these: bit i for the piece's line i. False when the image cannot
    // be read there. The range lies within one piece.
    bool changed_lines(const void *bytes, int offset, int length, uint32_t &lines);
    // The image on disk; false (with why) when the host reports an error.
    // Costs nothing when this process has written nothing since the last sync.
    bool sync();
    // Has the host begin writing what was written since the last sync,
    // without waiting for it: a later sync then waits for less. Nothing is
    // durable until that sync.
    void start_writeback();

    // The tag of the image's content (format/content_tag.h), kept up to
    // date as it is written: asked at each command's start, it costs only
    // what was written since. 0 when the image cannot be read.
    uint64_t content_tag();

    // Byte 1 of the image lock (image_lock.h) on the open image: taken once
    // for any number of calls, let go by end_change or with the file.
    void begin_change();
    void end_change();

    int fd() const { return open_.fd; }
    dev_t device() const { return open_.device; }
    ino_t inode() const { return open_.inode; }
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }
    int error() const { return error_; }  // the errno of the last failed transfer or sync

private:
    struct Open {
        int fd = -1;
        char *image = nullptr;
        dev_t device = 0;
        ino_t inode = 0;
        bool change_held = false;  // byte 1 is ours on this descriptor
    };
    static bool map(Open &open, bool writable = true);
    Written write_through_descriptor(const void *buffer, int offset, int length);
    static constexpr int kLargeWrite = 8 * 1024;
    // Which file the transfers reach, as the write recorder names it.
    write_recorder::File recorded_as() const {
        return fresh_ ? write_recorder::File::fresh_image : write_recorder::File::image;
    }
    void fail(int error, const std::string &why);
    static void release(Open &open);
    void remove_stale_fresh();

    std::string path_;
    std::string fresh_path_;
    content_tag::CachedTag tag_;  // of the open image, told of every write
    std::string target_;          // what the path names, links followed, for the rename
    Open open_;
    Open previous_;  // the image while a fresh one is built
    bool fresh_ = false;
    bool gone_ = false;
    bool writer_ = true;
    bool unsynced_ = false;  // bytes written since the last sync
    int error_ = 0;
    std::string why_;
};

}  // namespace simfs
