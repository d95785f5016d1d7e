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

// The notices of the engine, on standard output.
class ShellNotices : public Notices {
public:
    void name_cut(const std::string &name) override;
    void image_unreachable() override;
};
Notices &notices();

// The commands that read out: each prints what it reads, or its refusal.
void show_listing(FileSystem &fs, const std::string &path);  // "ls"
void show_file(FileSystem &fs, const std::string &path);     // "cat"
void show_stat(FileSystem &fs, const std::string &path);     // "stat"
void show_summary(const FileSystem &fs);                     // "sum"

}  // namespace shell
