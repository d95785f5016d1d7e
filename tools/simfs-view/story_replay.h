// simfs_view: the states of the image between two looks, one after each command told.
//
// A shell running a script holds the image across many commands, and the
// view sees only where they ended; each told its story, with every write it
// made, so the state after each is the state before them all with the writes
// of the commands so far put in, in order. A write whose bytes the story did
// not keep (a large write of file data) takes them from the image as read,
// taken back through the kept writes of the later commands.
#pragma once

#include <memory>
#include <vector>

#include "format/story.h"
#include "model/image_version.h"

namespace simfs {

namespace view {

// Whether the command read or wrote the image at all: exit, help or a word
// that is no command did neither, and is no change of the volume.
bool touches_image(const story::Story &story);

// The pieces that the stories' writes (and undos) touch, ascending.
std::vector<int> pieces_written(const std::vector<story::Story> &stories);

// The state after each story in turn from stories[first] on, from the state
// before the first story, and before them the one state after
// stories[0, first) (when first > 0). The last is `read`, the image as a
// look found it, when the stories account for every byte it holds;
// otherwise the stories tell only part of what happened (a writer that
// tells nothing, a story that was dropped) and the result is empty.
std::vector<std::shared_ptr<const model::ImageVersion>> replay(const std::shared_ptr<const model::ImageVersion> &before,
                                                               const std::vector<story::Story> &stories,
                                                               const std::shared_ptr<const model::ImageVersion> &read,
                                                               size_t first = 0);

}  // namespace view

}  // namespace simfs
