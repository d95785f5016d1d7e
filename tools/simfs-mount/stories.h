// simfs-mount: the stories of the mount's changes, told to a view that watches the image
// (channel/story_channel.h): each operation, named as a command would be
// ("create /docs/a", "write /docs/a 0+4096"), with the engine's steps and
// transfers while it ran, and how it ended.
#pragma once

#include <functional>
#include <string>

#include "engine/story_recorder.h"

namespace simfs {

class FileSystem;

// The story of one operation: recorded from its construction, when a view
// watches, and told by end().
class OperationStory {
public:
    // describe names the operation; it is called only when a view watches,
    // before anything is recorded.
    OperationStory(FileSystem &fs, const std::function<std::string()> &describe);
    ~OperationStory();
    OperationStory(const OperationStory &) = delete;
    OperationStory &operator=(const OperationStory &) = delete;

    // error: the errno the operation answers, 0 when done; failed: it was
    // undone because the image could not take it.
    void end(int error, bool failed);

private:
    FileSystem &fs_;
    StoryRecorder recorder_;
    std::string operation_;
    bool recording_ = false;
};

// The path from the root of a directory, through the ".." entries and the
// names its parents give it; "" when the way up is broken.
std::string path_of_dir(FileSystem &fs, short dir);
// The path of an entry name in the directory dir.
std::string path_in(FileSystem &fs, short dir, const std::string &name);
// A path that names the inode (the first in a walk from the root), or
// "inode N" when none does (a file whose last name is gone).
std::string path_of_inode(FileSystem &fs, short id);

}  // namespace simfs
