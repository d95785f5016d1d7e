// simfs_engine, the story of one command: see story_recorder.h.
#include "engine/story_recorder.h"

#include <ctime>

#include "format/volume_layout.h"

namespace simfs {

namespace {

// Wall-clock time, so a clock set back during a command can put its end before its start. 2 s and
// 5 ns give 2000000005.
int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void StoryRecorder::begin(const std::string &command, story::Source source) {
    story_ = story::Story();
    story_.command = command;
    story_.source = source;
    story_.started_ns = now_ns();
    kept_data_bytes_ = 0;
}

// Moves the story out, so begin() must run before anything more is recorded.
story::Story StoryRecorder::finish(story::Result result, const std::string &said) {
    story_.result = result;
    story_.said = said;
    story_.ended_ns = now_ns();
    return std::move(story_);
}

void StoryRecorder::told(trace::Step step, const std::string &original, const std::string &english) {
    const trace::StepRow &row = trace::row_of(step);
    // The empty list at the end collects the transfers that follow, until the next step is told.
    story_.steps.push_back({row.name, row.tag, original, english, {}});
}

// Only asks; wrote() does the charging. Writes ending within the metadata are kept whatever the
// budget, while a data write of two blocks is refused even with nothing spent.
bool StoryRecorder::keeps(int offset, int length) const {
    if (offset + length <= layout::kDataAreaOffset) return true;
    return length <= layout::kBlockSize && kept_data_bytes_ + length <= story::kKeptDataBytes;
}

void StoryRecorder::read(int offset, int length) {
    under_way().push_back(transfer(story::Kind::read, offset, length, nullptr, nullptr));
}

void StoryRecorder::saved(int offset, int length) {
    under_way().push_back(transfer(story::Kind::saved, offset, length, nullptr, nullptr));
}

void StoryRecorder::wrote(int offset, int length, const void *before, const void *after) {
    // Metadata bytes and writes without bytes leave the budget alone.
    if (before != nullptr && offset >= layout::kDataAreaOffset) kept_data_bytes_ += length;
    under_way().push_back(transfer(story::Kind::write, offset, length, before, after));
}

// Kept apart from the steps, and not charged to the data budget.
void StoryRecorder::undone(int offset, int length, const void *before, const void *after) {
    story_.undo.push_back(transfer(story::Kind::undone, offset, length, before, after));
}

// The transfers of the last step told, or the opening ones before the first.
std::vector<story::Transfer> &StoryRecorder::under_way() {
    return story_.steps.empty() ? story_.opening : story_.steps.back().transfers;
}

story::Transfer StoryRecorder::transfer(story::Kind kind, int offset, int length, const void *before,
                                        const void *after) {
    story::Transfer t;
    t.kind = kind;
    t.offset = offset;
    t.length = length;
    // One side alone is not enough: both strings then stay empty.
    t.kept = before != nullptr && after != nullptr;
    if (t.kept) {
        // Copied by length, since the bytes may hold zeros and the caller's buffers need not
        // outlive the call.
        t.before.assign(static_cast<const char *>(before), length);
        t.after.assign(static_cast<const char *>(after), length);
    }
    return t;
}

}  // namespace simfs
