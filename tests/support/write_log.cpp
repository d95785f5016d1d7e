/*
 * Keeps one list, in order, of the file changes that the write recorder reports and of the text
 * printed on std::cout, and answers questions about the disk by replaying the first n entries.
 * Changes come in through record, text through the stream buffer that stands in for std::cout's
 * own and passes everything on to it. The queries only read the list, start over at each call, and
 * take an n beyond its end as the whole list.
 */
#include "support/write_log.h"

#include <iostream>

namespace simfs {

using write_recorder::File;
using write_recorder::Step;

WriteLog::WriteLog() : output_(*this, std::cout.rdbuf()) {
    std::cout.flush();
    std::cout.rdbuf(&output_);
    write_recorder::install(this);
}

// The old buffer must be back in std::cout before output_ is destroyed, or later prints would go
// through a dead object.
WriteLog::~WriteLog() {
    write_recorder::install(nullptr);
    std::cout.flush();
    std::cout.rdbuf(output_.next());
}

void WriteLog::record(const write_recorder::Event &event) {
    Entry entry;
    entry.event = event;
    entries_.push_back(std::move(entry));
}

void WriteLog::printed(const char *s, size_t n) {
    if (entries_.empty() || !entries_.back().output) {
        Entry entry;
        entry.output = true;
        entries_.push_back(std::move(entry));
    }
    entries_.back().text.append(s, n);
}

int WriteLog::Output::overflow(int c) {
    if (c == traits_type::eof()) return 0;
    const char one = static_cast<char>(c);
    log_.printed(&one, 1);
    return next_->sputc(one);
}

std::streamsize WriteLog::Output::xsputn(const char *s, std::streamsize n) {
    log_.printed(s, static_cast<size_t>(n));
    return next_->sputn(s, n);
}

std::string WriteLog::on_disk(File file, size_t n, std::string before) const {
    // cached follows each change, disk takes it over only at a sync. For a write of "ab" at 0, a
    // sync and a write of "cd" at 0, n = 2 and n = 3 both give "ab".
    std::string cached = before, disk = std::move(before);
    for (size_t i = 0; i < n && i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.output || entry.event.file != file) continue;
        const write_recorder::Event &event = entry.event;
        switch (event.step) {
        case Step::write:
            // Growing first fills a gap before the offset with zero bytes; replace throws when the
            // offset lies beyond the end.
            if (cached.size() < static_cast<size_t>(event.offset + event.length))
                cached.resize(static_cast<size_t>(event.offset + event.length));
            cached.replace(static_cast<size_t>(event.offset), event.bytes.size(), event.bytes);
            break;
        case Step::size: cached.resize(static_cast<size_t>(event.length)); break;
        case Step::create: cached.clear(); break;
        case Step::sync: disk = cached; break;
        default: break;
        }
    }
    return disk;
}

namespace {

bool changes_bytes(Step step) { return step == Step::write || step == Step::size; }
bool changes_names(Step step) { return step == Step::create || step == Step::rename || step == Step::remove; }

}  // namespace

bool WriteLog::synced(File file, size_t n) const {
    // With no change among the entries the answer is true.
    bool synced = true;
    for (size_t i = 0; i < n && i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.output || entry.event.file != file) continue;
        if (changes_bytes(entry.event.step)) synced = false;
        if (entry.event.step == Step::sync) synced = true;
    }
    return synced;
}

bool WriteLog::folder_synced(File file, size_t n) const {
    bool synced = true;
    for (size_t i = 0; i < n && i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.output) continue;
        // A rename of the fresh image is a change of the image's name.
        const File named = entry.event.step == Step::rename ? File::image : entry.event.file;
        if (named != file) continue;
        if (changes_names(entry.event.step)) synced = false;
        if (entry.event.step == Step::folder_sync) synced = true;
    }
    return synced;
}

}  // namespace simfs
