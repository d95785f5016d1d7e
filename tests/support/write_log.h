// The write recorder (format/write_recorder.h) as tests use it: every change
// this process makes to the image and its journal, in order, with what was
// printed on std::cout between them, and what the disk holds of a file after
// any step. Built for tests of the order of writes and syncs, and for tests
// that replay a run up to each step to see what a death or a power cut there
// would leave.
#pragma once

#include <streambuf>
#include <string>
#include <vector>

#include "format/write_recorder.h"

namespace simfs {

class WriteLog : public write_recorder::Recorder {
public:
    // Installs itself and takes std::cout's output (passed on to where it went).
    WriteLog();
    ~WriteLog() override;
    WriteLog(const WriteLog &) = delete;
    WriteLog &operator=(const WriteLog &) = delete;

    struct Entry {
        bool output = false;  // something printed, in text; else a change, in event
        write_recorder::Event event;
        std::string text;
    };
    const std::vector<Entry> &entries() const { return entries_; }

    // The file's bytes on disk after the first n entries: its writes and
    // sizes up to its last sync among them, over `before` (the file when the
    // log began). A file made anew starts empty.
    std::string on_disk(write_recorder::File file, size_t n, std::string before = "") const;
    // Whether the last change of the file's bytes, or of a name in its folder,
    // among the first n entries was followed by a sync of that kind.
    bool synced(write_recorder::File file, size_t n) const;
    bool folder_synced(write_recorder::File file, size_t n) const;

    void record(const write_recorder::Event &event) override;

private:
    class Output : public std::streambuf {
    public:
        Output(WriteLog &log, std::streambuf *next) : log_(log), next_(next) {}
        std::streambuf *next() const { return next_; }

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;
        int sync() override { return next_->pubsync(); }

    private:
        WriteLog &log_;
        std::streambuf *next_;
    };
    void printed(const char *s, size_t n);

    std::vector<Entry> entries_;
    Output output_;
};

}  // namespace simfs
