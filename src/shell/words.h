// simfs_words, words: what the shell prints for what the engine answers. The one
// table from each refusal to the words of the UNIX tools, the forms of what
// "ls", "cat", "stat" and "sum" read out, and the notices the engine tells
// while it works. simfs-mount borrows the lines of a start.
#pragma once

#include <string>

#include "engine/notices.h"
#include "engine/outcome.h"

namespace simfs {

class FileSystem;

namespace shell {

// The commands whose refusals have words of their own.
enum class Verb { touch, mkdir, rm, cp, ln, cd, cat, ls, stat };

// The lines of a refusal, each ending in a line break; "" for a command done.
std::string refusal_words(Verb verb, const Outcome &outcome);

// Prints the refusal of a command, if it was refused.
void tell(Verb verb, const Outcome &outcome);

// The lines of a start: its steps, the check's account, a replaced image.
std::string start_words(Notices::Start step, const std::string &journal);
std::string refusal_words(const VolumeRefused &refused);
std::string freed_words(size_t files);
std::string damaged_words(const std::string &image, size_t problems);
std::string replaced_words(const std::string &image);
std::string exit_words(bool saved);

// Prints the lines of a refusal the shell makes itself: a wrong number of
// words, an unknown command, a change of a read-only volume.
void refuse(const std::string &lines);

// The refusals printed (by tell and refuse) while it lives, for the story of
// the line that made them. One lives at a time.
class RefusalsHeard {
public:
    RefusalsHeard();
    ~RefusalsHeard();
    RefusalsHeard(const RefusalsHeard &) = delete;
    RefusalsHeard &operator=(const RefusalsHeard &) = delete;
    const std::string &lines() const { return lines_; }  // each ending in a line break
    static void note(const std::string &lines);

private:
    std::string lines_;
};

// The notices of the engine, on standard output.
class ShellNotices : public Notices {
public:
    void name_cut(const std::string &name) override;
    void image_unreachable() override;
    void start(Start step, const std::string &journal) override;
    void removed_open_files_freed(size_t files) override;
    void damaged(const std::string &image, size_t problems) override;
    void replaced(const std::string &image) override;
    void reload_refused(const VolumeRefused &refused) override;
    void shut_down(bool saved) override;
};
Notices &notices();

// The commands that read out: each prints what it reads, or its refusal.
void show_listing(FileSystem &fs, const std::string &path);  // "ls"
void show_file(FileSystem &fs, const std::string &path);     // "cat"
void show_stat(FileSystem &fs, const std::string &path);     // "stat"
void show_summary(const FileSystem &fs);                     // "sum"

}  // namespace shell

}  // namespace simfs
