// simfs_engine, the story of one command as it is recorded (format/story.h):
// the steps the trace narrates, heard as its listener, and the transfers of
// the image that the file system hands it (Engine::record).
#pragma once

#include <string>
#include <vector>

#include "format/story.h"
#include "trace/trace.h"

namespace simfs {

class StoryRecorder : public trace::Listener {
public:
    // Starts a new story; what was recorded before is dropped.
    void begin(const std::string &command, story::Source source);
    // The story so far, ended now with its result and the words that said it.
    story::Story finish(story::Result result, const std::string &said);

    void told(trace::Step step, const std::string &original, const std::string &english) override;

    // Whether a write there keeps its bytes (story.h says which do).
    bool keeps(int offset, int length) const;
    void read(int offset, int length);
    void saved(int offset, int length);
    // before and after are null for a write that keeps no bytes.
    void wrote(int offset, int length, const void *before, const void *after);
    void undone(int offset, int length, const void *before, const void *after);

private:
    std::vector<story::Transfer> &under_way();
    story::Transfer transfer(story::Kind kind, int offset, int length, const void *before, const void *after);

    story::Story story_;
    int kept_data_bytes_ = 0;
};

}  // namespace simfs
