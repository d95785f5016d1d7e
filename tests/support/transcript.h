// Shorthands for writing the expected output of a whole simfs session.
//
// An expected transcript is written with two marks that expand() turns into
// the exact bytes the shell prints:
//   "⟦dir⟧"  the prompt shown while dir is the working directory
//   "⟪name⟫" a directory name as "ls" colours it (bold blue, then reset)
// Nothing the program prints contains these marks, so the expansion cannot
// hide a difference.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/record_display.h"
#include "format/volume_layout.h"
#include "support/block_edges.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace simfs {

inline std::string prompt(const std::string &dir) { return "\033[1m\033[36m" + dir + "\033[32m > \033[0m"; }

inline std::string expand(const std::string &text) {
    static const std::string open_prompt = "⟦", close_prompt = "⟧", open_dir = "⟪", close_dir = "⟫";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, open_prompt.size(), open_prompt) == 0) {
            const size_t start = i + open_prompt.size();
            const size_t end = text.find(close_prompt, start);
            out += prompt(text.substr(start, end - start));
            i = end + close_prompt.size();
        } else if (text.compare(i, open_dir.size(), open_dir) == 0) {
            const size_t start = i + open_dir.size();
            const size_t end = text.find(close_dir, start);
            out += "\033[1m\033[34m" + text.substr(start, end - start) + "\033[0m";
            i = end + close_dir.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The start lines of a first run in an empty directory, and of a later run.
inline const std::string kCreated =
    "[Init] File system does not exist, creating ...\n"
    "[Init] File system created successfully!\n";
inline const std::string kLoaded =
    "[Init] File system already exists, loading ...\n"
    "[Init] File system loaded successfully!\n";
// The start line after those of kLoaded when the check finds n problems.
inline std::string damaged_line(int n) {
    return "[Init] file.sys is damaged (" + std::to_string(n) + (n == 1 ? " problem" : " problems") +
           " found): opened read-only; simfs-check -y file.sys repairs it\n";
}
inline const std::string kExitLine = "[Exit] File system metadata saved, exit successfully!\n";

// Runs one session in the current directory and returns its masked output;
// the exit status must be 0.
struct Session {
    std::string out;
    int status;
};

inline Session session(const std::string &input, const std::vector<std::string> &args = {}) {
    ProgramRun run = run_simfs(input, args);
    return {masked(run.out), run.status};
}

// One command of a scripted session and what it must print.
struct Step {
    std::string line;      // the command as typed, without its line break
    std::string output;    // what it prints, written with the marks of expand()
    std::string dir = {};  // the working directory it leaves behind, when it changes it
};

struct Played {
    std::string expected;  // the whole expected output, marks expanded
    std::string actual;    // the masked output of the run
    int status;
};

// Runs the steps, then "exit", in one session that starts in "/" with the
// given start lines (kCreated or kLoaded).
inline Played play(const std::string &start, const std::vector<Step> &steps,
                   const std::vector<std::string> &args = {}) {
    std::string input, expected = start, dir = "/";
    for (const Step &step : steps) {
        input += step.line + "\n";
        expected += "⟦" + dir + "⟧" + step.output;
        if (!step.dir.empty()) dir = step.dir;
    }
    input += "exit\n";
    expected += "⟦" + dir + "⟧" + kExitLine;
    Session s = session(input, args);
    return {expand(expected), s.out, s.status};
}

// The session ended well and printed exactly what was expected.
inline void expect_played(const Played &p) {
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.actual, p.expected);
}

// Plays the steps in a session on the volume in the current directory and
// expects every byte of it kept: for steps that are all refused, or only read.
inline void expect_played_unchanged(const std::vector<Step> &steps) {
    const std::string before = read_file("file.sys");
    expect_played(play(kLoaded, steps));
    EXPECT_EQ(read_file("file.sys"), before) << "the steps changed the image";
}

// Free blocks and inodes of a fresh volume, after the root's.
constexpr int kFreeBlocks = 15867;
constexpr int kFreeInodes = 8191;

// The "sum" output of a volume with the given free counts.
inline std::string sum_text(int free_blocks, int free_inodes) {
    const int used_blocks = 16384 - free_blocks;
    return "------------ SuperBlock Info -------------\n"
           "Filesystem Size:\t16M\n"
           "Block Size:\t\t1024 Byte\n"
           "Block Num:\t\t16384\n"
           "Data Block Num:\t\t15868\n"
           "INode Size:\t\t64 Byte\n"
           "INode Num:\t\t8192\n"
           "------------------------------------------\n"
           "Used Space:\t\t" +
           format_size(used_blocks * 1024) +
           "\n"
           "Available Space:\t" +
           format_size(free_blocks * 1024) +
           "\n"
           "Used Block Num:\t\t" +
           std::to_string(used_blocks) +
           "\n"
           "Available Block Num:\t" +
           std::to_string(free_blocks) +
           "\n"
           "Used INode Num:\t\t" +
           std::to_string(8192 - free_inodes) +
           "\n"
           "Available INode Num:\t" +
           std::to_string(free_inodes) +
           "\n"
           "------------------------------------------\n";
}

// The INode display that "stat" prints after its "File:" line. `direct` is
// the ten direct addresses as printed, each followed by a space.
inline std::string inode_text(int id, char type, const std::string &size, int links, const std::string &direct,
                              const std::string &indirect = "-1") {
    return "------------------- INode Info -------------------\n"
           "INode ID:\t\t" +
           std::to_string(id) +
           "\n"
           "File Type:\t\t" +
           std::string(1, type) +
           "\n"
           "File Size:\t\t" +
           size +
           "\n"
           "Create Time:\t\t<time>\n"
           "Modify Time:\t\t<time>\n"
           "Link Count:\t\t" +
           std::to_string(links) +
           "\n"
           "Direct Addr:\t\t" +
           direct +
           "\n"
           "Indirect Addr:\t\t" +
           indirect +
           " \n"
           "Double Indirect Addr:\t-1 \n"
           "--------------------------------------------------\n";
}

// The bytes of `count` data blocks from block `first` on, of an image read
// whole: what "cat" prints of a file stored there.
inline std::string block_bytes(const std::string &image, int first, int count) {
    return image.substr(layout::kDataAreaOffset + 1024 * first, 1024 * count);
}

// Two files, "filler" and "rest" (1 or 2 KB), that take free_now - leave
// blocks in all; the directory must have two free slots.
struct Fill {
    int filler_kb;
    int rest_kb;
    std::string input() const {
        return "touch filler " + std::to_string(filler_kb) + "\ntouch rest " + std::to_string(rest_kb) + "\n";
    }
};

inline Fill fill_to(int free_now, int leave) {
    const int take = free_now - leave;
    int filler = take - 1;
    while (edges::blocks_for(filler) > take - 1) --filler;
    return {filler, take - edges::blocks_for(filler)};
}

}  // namespace simfs
