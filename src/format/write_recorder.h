// simfs_format: every change this process makes to the image and its journal
// on the host, told in order to a recorder that a test installs: each write
// with its offset and bytes, each sync, and the files made, sized, renamed
// and removed. From that list a test knows what the disk holds at any step,
// so what a death or a power cut there would leave. Without a recorder
// installed nothing is kept and each call costs one test.
#pragma once

#include <string>

namespace simfs {

namespace write_recorder {

enum class File { image, fresh_image, journal };

enum class Step {
    write,        // bytes put at offset: in the host's cache, on disk after the file's next sync
    size,         // the file made length bytes long
    sync,         // the file's bytes (and size) on disk
    create,       // the file made, empty
    rename,       // the fresh image renamed over the image
    remove,       // the file's name removed
    folder_sync,  // the names in the file's folder (made, renamed, removed) on disk
};

struct Event {
    Step step;
    File file;
    long offset = 0, length = 0;
    std::string bytes;  // what a write put there
};

class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void record(const Event &event) = 0;
};

// From now on every change goes to recorder; nullptr: to none.
void install(Recorder *recorder);

// Called where the changes are made.
void wrote(File file, long offset, const void *bytes, long length);
void changed(Step step, File file, long length = 0);

}  // namespace write_recorder

}  // namespace simfs
