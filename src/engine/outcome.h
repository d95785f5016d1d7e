// simfs_engine, outcomes: what an operation answers. It either did what it was
// asked, or it changed nothing and names the one reason why. The engine never
// words a refusal: the shell has the one table from a refusal to the words of
// the UNIX tools (shell/words.cpp), the mount the one table to an errno.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "format/volume_layout.h"

namespace simfs {

enum class Refusal {
    none,
    no_such_file,       // a directory on the way, the parent, or what is named is missing
    exists,             // the name is taken
    is_directory,       // a directory where a file is wanted (rm, cp without -r; cat)
    not_a_directory,    // a file where a directory is wanted
    invalid_path,       // the text cannot be made absolute: it climbs above the root
    no_inode,           // no inode is free
    no_block,           // fewer data blocks are free than the command takes
    directory_full,     // the receiving directory cannot hold one more entry
    too_many_links,     // the file already has 32767 names
    directory_link,     // a second name for a directory: the tree would be a tree no more
    root_directory,     // removing "/"
    working_directory,  // removing the working directory or a directory above it
    dot_entry,          // removing "." or ".."
    into_itself,        // copying or moving a directory into its own subtree
    // What the operations by inode refuse besides (a program's requests):
    name_too_long,      // a name longer than an entry holds; the shell cuts it instead
    not_empty,          // removing a directory that holds entries, or replacing one
    removed,            // a new name for a file whose last name has gone
    read_only,          // a change of a volume opened as a reader or found damaged
    file_too_large,     // a size or a write past the largest file
    time_out_of_range,  // a modification time that 32 bits do not hold
    invalid_offset,     // a position before the start of a file or a directory
};

// A refusal and the operands its words name, each as the absolute text the
// command made of what was typed.
struct Outcome {
    Refusal refusal = Refusal::none;
    std::string path;           // the operand acted on; for cp and ln, the target
    std::string source;         // cp and ln: the source
    bool about_source = false;  // the reason lies with the source rather than with path
    short id = layout::kNone;   // stat: the inode path names

    bool done() const { return refusal == Refusal::none; }
};

// What an operation by inode answers: its value, or the refusal instead.
template <typename T>
struct Result {
    Result(T answer) : value(std::move(answer)) {}
    Result(Refusal why) : refusal(why) {}
    T value{};
    Refusal refusal = Refusal::none;

    bool done() const { return refusal == Refusal::none; }
};

inline Outcome refused(Refusal refusal, const std::string &path, const std::string &source = "",
                       bool about_source = false) {
    return Outcome{refusal, path, source, about_source, layout::kNone};
}

// Why a start did not bring the volume up: thrown by FileSystem's
// constructor, with nothing written. The shell words it (shell/words.cpp).
class VolumeRefused : public std::exception {
public:
    enum class Reason {
        not_an_image,     // the path names no image this program may open; why says what it names
        absent,           // a reader found no image
        not_created,      // a fresh image could not be made; why says why
        journal_refused,  // the journal's path holds something else; why names it
        not_played_back,  // the journal could not be played back; why says why
        not_a_volume,     // the super block counts more data blocks or inodes than the layout holds
        unfinished,       // a reader found a command that only the writer may undo
    };
    VolumeRefused(Reason reason, std::string image, std::string journal = "", std::string why = "")
        : reason(reason), image(std::move(image)), journal(std::move(journal)), why(std::move(why)) {}
    const char *what() const noexcept override { return "the volume was not brought up"; }

    Reason reason;
    std::string image, journal, why;
    int data_blocks = 0, inodes = 0;  // not_a_volume: what the super block counts
};

}  // namespace simfs
