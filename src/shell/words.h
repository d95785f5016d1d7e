// simfs_shell, words: what the shell prints for what the engine answers. The one
// table from each refusal to the words of the UNIX tools, the forms of what
// "ls", "cat", "stat" and "sum" read out, and the notices the engine tells
// while it works.
#pragma once

#include <string>

#include "engine/notices.h"
#include "engine/outcome.h"

class FileSystem;

namespace shell {

// The commands whose refusals have words of their own.
enum class Verb { touch, mkdir, rm, cp, ln, cd, cat, ls, stat };

// The lines of a refusal, each ending in a line break; "" for a command done.
std::string refusal_words(Verb verb, const Outcome &outcome);

// Prints the refusal of a command, if it was refused.
void tell(Verb verb, const Outcome &outcome);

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
Notices &notices();

// The commands that read out: each prints what it reads, or its refusal.
void show_listing(FileSystem &fs, const std::string &path);  // "ls"
void show_file(FileSystem &fs, const std::string &path);     // "cat"
void show_stat(FileSystem &fs, const std::string &path);     // "stat"
void show_summary(const FileSystem &fs);                     // "sum"

}  // namespace shell
