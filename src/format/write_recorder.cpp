// simfs_format: the write recorder of write_recorder.h.
#include "format/write_recorder.h"

namespace simfs {

namespace write_recorder {

namespace {
// Not owned: the recorder must outlive its installation, so install nullptr before destroying it.
Recorder *installed = nullptr;
}

void install(Recorder *recorder) { installed = recorder; }

// The bytes are copied into the event, so the caller may reuse its buffer afterwards; length must
// not be negative.
void wrote(File file, long offset, const void *bytes, long length) {
    if (installed == nullptr) return;
    installed->record(Event{Step::write, file, offset, length,
                            std::string(static_cast<const char *>(bytes), static_cast<size_t>(length))});
}

void changed(Step step, File file, long length) {
    if (installed != nullptr) installed->record(Event{step, file, 0, length, {}});
}

}  // namespace write_recorder

}  // namespace simfs
