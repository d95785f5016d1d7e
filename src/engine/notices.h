// simfs_engine, notices: what the engine has to tell while an operation runs,
// beside the outcome it returns. These are told at the moment they happen,
// because the trace lines around them narrate the same steps. The shell words
// them on standard output (shell/words.cpp); a program that gives none hears
// nothing.
#pragma once

#include <cstddef>
#include <string>

namespace simfs {

class VolumeRefused;

class Notices {
public:
    virtual ~Notices() = default;

    // A name of 30 bytes or more goes into its entry cut to its first 29.
    virtual void name_cut(const std::string &name) { (void)name; }

    // A transfer could not reach the image: it was deleted under the program.
    virtual void image_unreachable() {}

    // The image is held (or there is none to hold yet): told once, before the
    // first line of the start. An image in use is refused before this.
    virtual void image_claimed() {}

    // The steps of a start, each as it happens; journal names the journal
    // file for the steps about it.
    enum class Start {
        creating,       // there is no image: a fresh one is made
        created,        // and it is in place
        loading,        // there is an image
        undone,         // the journal held an unfinished command, now undone
        foreign,        // the journal belongs to another image: commands go unjournalled
        foreign_older,  // the same, for a journal of an older simfs
        loaded,         // the super block and the bitmaps are read
    };
    virtual void start(Start step, const std::string &journal) { (void)step, (void)journal; }

    // The check at the start: files a mount removed while they were open were
    // given back; or the volume is damaged and opened read-only.
    virtual void removed_open_files_freed(size_t files) { (void)files; }
    virtual void damaged(const std::string &image, size_t problems) { (void)image, (void)problems; }

    // Another file took the image's place under the running program: it is
    // loaded as at a start, or refused as a start would refuse it.
    virtual void replaced(const std::string &image) { (void)image; }
    virtual void reload_refused(const VolumeRefused &refusal) { (void)refusal; }

    // The end: whether the super block and both bitmaps were saved.
    virtual void shut_down(bool saved) { (void)saved; }
};

}  // namespace simfs
