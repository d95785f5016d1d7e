// simfs_format: the rollback journal, "<image>-journal" beside the image
// (format in volume_layout.h).
//
// Before a command first changes a range of the image (the engine saves
// 32-byte lines), its old bytes go to the journal; when the command ends the
// journal is marked empty. A process that dies in between leaves a hot journal, which the next
// start plays back, so the image is again what it was before that command.
// The file is kept between commands and only its header says whether it
// holds anything, so a small command costs a few small writes.
//
// A journal names its image by a tag of the volume's content
// (content_tag.h), not by where the image is: a folder copied with both files
// is played back in the copy, and a journal beside another image is left
// alone. Whatever else is at the journal's path is neither followed, written
// nor removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simfs {

class ImageFile;

class Journal {
public:
    Journal();
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    enum class Found { nothing, undone, foreign, foreign_first_version, refused, failed };
    // At start, before the image is read: plays back a hot journal of this
    // image. Foreign: the hot journal belongs to another image and is left
    // alone; this run then journals nothing (foreign_first_version: a journal
    // of the first version, which names the image file by device and inode,
    // of another file). Refused: what is at the journal's path is no
    // journal of ours to write (a link, a FIFO, a file with other names or
    // other content); it is left as it is. Failed: see why().
    Found recover(ImageFile &image);

    // A command's first saved piece opens the journal for the image.
    bool start(ImageFile &image);
    bool started() const { return started_; }
    // Appends the old bytes of a piece, read from the image straight into the
    // journal; false (with why) when the image cannot be read or the host
    // cannot take them.
    bool save(ImageFile &image, int offset, int length);
    // Puts the saved pieces back into the image, last first.
    bool undo(ImageFile &image);
    // The command is done: the header says the journal holds nothing, on
    // disk first with SIMFS_SYNC. False (with why) when the host did not
    // take that; the journal is then still hot and can undo the command.
    bool mark_empty();
    // The command is over, done or undone: the journal is marked empty where
    // the host lets it, and holds no pieces of the command any more.
    void drop();
    // At a clean exit: an empty journal file is removed (its name's removal
    // on disk with SIMFS_SYNC).
    void remove_if_empty();

    void set_sync(bool sync) { sync_ = sync; }
    bool enabled() const { return enabled_; }
    void disable() { enabled_ = false; }
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }
    int error() const { return error_; }  // the errno behind why(), 0 when none

    enum class State { none, hot, foreign };
    // Whether the journal at path holds an unfinished command of the image
    // open as image_fd (which is read only when the journal is hot). Reads only.
    static State state_of(const std::string &path, int image_fd);
    // Where the journal of the image at image_path lives: beside the file the
    // path names, its links followed, so that a start through a link and one
    // in the image's own folder meet the same journal. Every program that
    // looks for a journal asks here.
    static std::string path_for(const std::string &image_path);
    // The journal of the image at image_path from now on: the path is named
    // again, as the image it names may have changed.
    void beside(const std::string &image_path);
    // The next command's journal looks at its path again, to find whether
    // the file there is still the one it holds open. The engine asks for it
    // when it looks at the image's path, once per batch of commands.
    void look_at_path_again() { path_seen_ = false; }

    // A piece of the image as it was before the command changed it.
    struct Piece {
        int offset;
        std::vector<unsigned char> bytes;
    };

private:
    enum class Opened { ours, absent, refused };
    // Opens the file at the path where it is ours to write (or, with create,
    // makes it); refused, with why, where anything else is there.
    Opened open_file(bool create);
    Opened refuse(const std::string &why);
    void close_file();
    bool room_for(size_t end);
    bool put(const void *bytes, size_t n, size_t at);
    void encode_header(unsigned char *header, bool open) const;
    bool write_header(bool open);
    bool sync_file();
    bool sync_folder();
    bool fail(const std::string &what);

    std::string path_;
    int fd_ = -1;
    struct stat file_ {};     // of the open file, to know it at the path again
    bool path_seen_ = false;  // the open file was found at the path since look_at_path_again
    unsigned char *map_ = nullptr;
    size_t mapped_ = 0;
    bool enabled_ = true;
    bool sync_ = false;
    bool started_ = false;
    bool header_open_ = false;  // the header says a command runs
    uint64_t sequence_;
    uint64_t tag_ = 0;  // of the image when the command began
    off_t end_ = 0;     // where the next entry goes
    // The saved pieces of the running command, by where their old bytes are.
    struct Saved {
        int offset, length;
        size_t at;
    };
    std::vector<Saved> entries_;
    std::string why_;
    int error_ = 0;
};

}  // namespace simfs
