// The story of a command: its bytes, encoded and decoded; and what the engine
// records, step for step the trace it prints with `d`, and every transfer of
// the image, so that the writes replayed on the image before the command make
// the image after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/story_recorder.h"
#include "format/story.h"
#include "shell/shell.h"
#include "support/block_edges.h"
#include "support/run_program.h"
#include "support/volume.h"
#include "trace/trace.h"

namespace simfs {

namespace {

// --- The bytes of a story.

story::Story sample_story() {
    story::Story s;
    s.source = story::Source::mount;
    s.result = story::Result::refused;
    s.started_ns = 1700000000123456789;
    s.ended_ns = 1700000000223456789;
    s.command = "create /docs/a";
    s.said = "EEXIST";
    s.opening.push_back({story::Kind::read, 4096, 64, false, "", ""});
    story::Step step{"block_taken",
                     "[可用块申请] ",
                     "[可用块申请] 新申请：5\n",
                     "[可用块申请] took block 5, the lowest free one\n",
                     {}};
    step.transfers.push_back({story::Kind::saved, 1024, 1024, false, "", ""});
    step.transfers.push_back({story::Kind::write, 1024, 8, true, std::string("\x1f\0\0\0\0\0\0\0", 8),
                              std::string("\x3f\0\0\0\0\0\0\0", 8)});
    step.transfers.push_back({story::Kind::write, 600000, 262144, false, "", ""});
    s.steps.push_back(step);
    s.steps.push_back({"record", "", "{}\n", "{}\n", {}});
    s.undo.push_back({story::Kind::undone, 1024, 2, true, std::string("\x3f\x01", 2), std::string("\x1f\x00", 2)});
    return s;
}

TEST(StoryBytes, DecodeGivesBackWhatWasEncoded) {
    const story::Story s = sample_story();
    story::Story back;
    std::string why;
    ASSERT_TRUE(story::decode(story::encode(s), back, why)) << why;
    EXPECT_TRUE(back == s);
}

TEST(StoryBytes, TheLayoutOfASmallStory) {
    story::Story s;
    s.result = story::Result::done;
    s.started_ns = 0x0102030405060708;
    s.ended_ns = 1;
    s.command = "ls";
    s.steps.push_back({"a", "", "x\n", "y\n", {{story::Kind::write, 0x10, 2, true, "ab", "cd"}}});
    const std::string expected =
        std::string("SFSTORY\0", 8) + std::string("\x01\x00", 2) +     // version 1
        std::string("\x00\x00", 2) +                                   // shell, done
        std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +           // started
        std::string("\x01\0\0\0\0\0\0\0", 8) +                         // ended
        std::string("\x02\0\0\0ls", 6) + std::string("\0\0\0\0", 4) +  // command, said
        std::string("\0\0\0\0", 4) +                                   // no opening transfer
        std::string("\x01\0\0\0", 4) +                                 // one step
        std::string("\x01\0\0\0a", 5) + std::string("\0\0\0\0", 4) + std::string("\x02\0\0\0x\n", 6) +
        std::string("\x02\0\0\0y\n", 6) + std::string("\x01\0\0\0", 4) +                        // one transfer
        std::string("\x01\x10\0\0\0\x02\0\0\0\x01", 10) + "abcd" + std::string("\0\0\0\0", 4);  // no undo
    EXPECT_EQ(story::encode(s), expected);
}

TEST(StoryBytes, ARefusedStoryLeavesAReason) {
    const std::string good = story::encode(sample_story());
    story::Story back;
    std::string why;
    // Every shorter prefix ends early; a byte more is one too many.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(story::decode(good.substr(0, n), back, why)) << n;
    EXPECT_FALSE(story::decode(good + "x", back, why));
    EXPECT_EQ(why, "bytes follow its end");

    struct Damage {
        size_t at;
        char byte;
        const char *why;
    };
    const size_t first_transfer = 8 + 2 + 2 + 16 + 4 + 14 + 4 + 6 + 4;  // after the opening count
    for (const Damage &d : {Damage{0, 'X', "it is not a story"}, Damage{8, '\x02', "it is a story of version 2, not 1"},
                            Damage{10, '\x02', "an unknown source or result"},
                            Damage{first_transfer, '\x07', "a transfer of an unknown kind"},
                            Damage{first_transfer + 4, '\x01', "a transfer outside the image"},
                            Damage{first_transfer + 9, '\x01', "a transfer that keeps bytes it cannot have"},
                            Damage{first_transfer + 10 + 3, '\x7f', "a count is larger than what follows"}}) {
        std::string bad = good;
        bad[d.at] = d.byte;
        EXPECT_FALSE(story::decode(bad, back, why)) << d.why;
        EXPECT_EQ(why, d.why);
    }
}

// --- What the engine records.

std::string joined(const story::Story &s, bool english) {
    std::string all;
    for (const story::Step &step : s.steps) all += english ? step.english : step.original;
    return all;
}

// What the shell prints of a story with the trace off: its notices.
std::string notices_in(const story::Story &s) {
    std::string all;
    for (const story::Step &step : s.steps)
        for (const trace::StepRow &row : trace::kSteps)
            if (step.name == row.name && row.kind == trace::Kind::notice) all += step.original;
    return all;
}

// A command under test: the commands that make its volume, run untraced, and
// then the command itself, through the engine's own methods.
struct Case {
    const char *name;
    const char *setup;                                // shell lines
    const char *command;                              // one command, as the shell would take it
    std::function<void(Volume &)> prepare = nullptr;  // after the lines, before the command
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.command; }

std::vector<std::string> words(const std::string &line) { return shell::split_command(line); }

void run_command(FileSystem &fs, const std::string &line) {
    const std::vector<std::string> w = words(line);
    const auto no_entry = [](const Dentry &, const INode &) {};
    const auto no_content = [](const char *, size_t) {};
    const std::string &c = w[0];
    const bool flag = w.size() > 1 && w[1] == "-r";
    fs.begin_command();
    if (c == "touch")
        fs.create_file(w[1], static_cast<unsigned short>(std::stoi(w[2])));
    else if (c == "mkdir")
        fs.create_dir(w[1], true);
    else if (c == "rm")
        fs.remove(w.back(), flag);
    else if (c == "cp")
        fs.copy(w[w.size() - 2], w.back(), flag);
    else if (c == "ln")
        fs.hard_link(w[1], w[2]);
    else if (c == "cd")
        fs.change_dir(w[1]);
    else if (c == "ls")
        fs.list_dir(w.size() > 1 ? w[1] : "", no_entry);
    else if (c == "cat")
        fs.print_file(w[1], no_content);
    else if (c == "stat")
        fs.show_stat(w[1]);
    else if (c == "bm")
        fs._show_bitmap();
    else if (c == "erase")
        fs.erase();
    else
        ADD_FAILURE() << "no such command in the test: " << line;
    fs.end_command();
}

enum class Printing { off, original, english };

struct Recorded {
    std::string printed;
    story::Story story;
    std::string before, after;  // the image's bytes
};

// Runs the case on a fresh volume, with the trace printing as asked and,
// when record is true, a recorder attached.
Recorded run_case(const Case &c, Printing printing, bool record) {
    Volume v;
    std::istringstream setup(c.setup);
    for (std::string line; std::getline(setup, line);) shell::execute_line(v.fs(), line);
    if (c.prepare) c.prepare(v);
    v.take_output();
    Recorded out;
    out.before = v.image().bytes;
    StoryRecorder recorder;
    recorder.begin(c.command, story::Source::shell);
    if (record) v.fs().record(&recorder);
    // As simfs does: SIMFS_TRACE=en for the trace in English and the long-name notice.
    if (printing == Printing::english) setenv("SIMFS_TRACE", "en", 1);
    if (printing != Printing::off) trace::enable();
    run_command(v.fs(), c.command);
    trace::disable();
    unsetenv("SIMFS_TRACE");
    v.fs().record(nullptr);
    out.printed = v.take_output();
    out.story = recorder.finish(story::Result::done, "");
    out.after = v.image().bytes;
    return out;
}

// The transfers of a story in the order they were made, undo last.
std::vector<story::Transfer> in_order(const story::Story &s) {
    std::vector<story::Transfer> all = s.opening;
    for (const story::Step &step : s.steps) all.insert(all.end(), step.transfers.begin(), step.transfers.end());
    all.insert(all.end(), s.undo.begin(), s.undo.end());
    return all;
}

// Replays the writes on before: each kept write must find its before bytes
// there; a write that kept no bytes takes them from after, and what it wrote
// is unknown until a kept write covers it. "" when it all fits, else what did not.
std::string replayed_differs(const story::Story &s, std::string image, const std::string &after) {
    std::vector<bool> unknown(image.size(), false);
    for (const story::Transfer &t : in_order(s)) {
        if (t.offset < 0 || t.length < 0 || t.offset + t.length > static_cast<int>(image.size()))
            return "a transfer outside the image";
        if (t.kind == story::Kind::read || t.kind == story::Kind::saved) continue;
        if (!t.kept) {
            image.replace(t.offset, t.length, after, t.offset, t.length);
            std::fill_n(unknown.begin() + t.offset, t.length, true);
            continue;
        }
        for (int i = 0; i < t.length; ++i)
            if (!unknown[t.offset + i] && image[t.offset + i] != t.before[i])
                return "the bytes before a write at " + std::to_string(t.offset) + " are not the image's";
        image.replace(t.offset, t.length, t.after);
        std::fill_n(unknown.begin() + t.offset, t.length, false);
    }
    if (image != after) return "the writes replayed do not make the image after the command";
    return "";
}

const char *const kTree = "mkdir /d/e\ntouch /d/f 3\ntouch /d/e/g 12\nln /d/f /h\n";

const Case kCases[] = {
    {"touch", kTree, "touch /d/new 3"},
    {"touch_single_indirect", "", "touch /big 11"},
    {"touch_double_indirect", "", "touch /big 523"},
    {"touch_long_name", "", "touch /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1"},
    {"touch_exists", kTree, "touch /d/f 1"},
    {"touch_missing_parent", kTree, "touch /x/f 1"},
    {"touch_no_block", "", "touch /f 9", [](Volume &v) { v.use_blocks_until(5); }},
    {"touch_no_inode", "", "touch /f 1", [](Volume &v) { v.use_inodes_until(0); }},
    {"touch_grows_the_directory", "", "touch /f 0",
     [](Volume &v) { v.fill_entries_to(0, v.new_file_inode(), edges::entries_filling(edges::kOneBlock)); }},
    {"touch_directory_full", "", "touch /g 0", [](Volume &v) { v.make_full_root(); }},
    {"touch_takes_the_single_indirect_block", "", "touch /f 0",
     [](Volume &v) { v.make_root_of("x", 0, edges::entries_filling(edges::kLastDirect)); }},
    {"mkdir_parents", kTree, "mkdir /d/e/x/y"},
    {"mkdir_exists", kTree, "mkdir /d"},
    {"mkdir_no_block", "", "mkdir /x", [](Volume &v) { v.use_blocks_until(0); }},
    {"rm_file", kTree, "rm /d/e/g"},
    {"rm_one_of_two_names", kTree, "rm /h"},
    {"rm_tree", kTree, "rm -r /d"},
    {"rm_directory_without_r", kTree, "rm /d"},
    {"rm_root", kTree, "rm /"},
    {"rm_dot", kTree, "rm /d/."},
    {"rm_missing", kTree, "rm /nothing"},
    {"rm_working_directory", "mkdir /w\ncd /w\n", "rm -r /w"},
    {"cp_file", kTree, "cp /d/f /copy"},
    {"cp_tree", kTree, "cp -r /d /copy"},
    {"cp_into_directory", kTree, "cp /h /d/e"},
    {"cp_onto_a_file", kTree, "cp /d/f /h"},
    {"cp_directory_without_r", kTree, "cp /d /copy"},
    {"cp_into_itself", kTree, "cp -r /d /d/e/x"},
    {"cp_no_inode", kTree, "cp -r /d /copy", [](Volume &v) { v.use_inodes_until(2); }},
    {"cp_no_block", kTree, "cp -r /d /copy", [](Volume &v) { v.use_blocks_until(3); }},
    {"cp_missing", kTree, "cp /nothing /copy"},
    {"ln", kTree, "ln /d/e/g /g2"},
    {"ln_directory", kTree, "ln /d /d2"},
    {"ln_exists", kTree, "ln /d/f /h"},
    {"ln_missing", kTree, "ln /nothing /x"},
    {"cd", kTree, "cd d/../d/e"},
    {"cd_missing", kTree, "cd /nothing"},
    {"cd_file", kTree, "cd /h"},
    {"cd_up_twice", "mkdir /w\ncd /w\n", "cd ../.."},
    {"cd_above_the_root", "", "cd .."},
    {"ls", kTree, "ls /d"},
    {"ls_missing", kTree, "ls /nothing"},
    {"ls_file", kTree, "ls /h"},
    {"cat", kTree, "cat /d/e/g"},
    {"cat_directory", kTree, "cat /d"},
    {"cat_missing", kTree, "cat /nothing"},
    {"stat", kTree, "stat /d/f"},
    {"stat_missing", kTree, "stat /nothing"},
    {"bitmap", kTree, "bm"},
    {"erase", kTree, "erase"},
};

class RecordedStory : public ::testing::TestWithParam<Case> {};

// Printed with `d`, the trace is the story's steps end to end, in either
// language; without `d` the recorder hears the same steps and makes the same
// transfers; and with or without a recorder the volume ends the same.
TEST_P(RecordedStory, IsTheTraceStepForStepWithOrWithoutIt) {
    const Case &c = GetParam();
    const Recorded traced = run_case(c, Printing::original, true);
    EXPECT_EQ(traced.printed, joined(traced.story, false));
    EXPECT_FALSE(traced.story.steps.empty());

    const Recorded in_english = run_case(c, Printing::english, true);
    EXPECT_EQ(in_english.printed, joined(in_english.story, true));

    const Recorded quiet = run_case(c, Printing::off, true);
    EXPECT_EQ(quiet.printed, notices_in(quiet.story));
    ASSERT_EQ(quiet.story.steps.size(), traced.story.steps.size());
    for (size_t i = 0; i < quiet.story.steps.size(); ++i) {
        const story::Step &a = traced.story.steps[i], &b = quiet.story.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + a.original);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(masked(b.original), masked(a.original));  // the times of the records
        EXPECT_EQ(masked(b.english), masked(a.english));
        ASSERT_EQ(b.transfers.size(), a.transfers.size());
        for (size_t k = 0; k < a.transfers.size(); ++k) {
            EXPECT_EQ(b.transfers[k].kind, a.transfers[k].kind);
            EXPECT_EQ(b.transfers[k].offset, a.transfers[k].offset);
            EXPECT_EQ(b.transfers[k].length, a.transfers[k].length);
        }
    }
    // erase writes a fresh file, all zeros until then, and puts it in place.
    const bool fresh = std::string(c.command) == "erase";
    const std::string before = fresh ? std::string(vol::kImageBytes, '\0') : quiet.before;
    EXPECT_EQ(replayed_differs(quiet.story, before, quiet.after), "");

    const Recorded unrecorded = run_case(c, Printing::off, false);
    EXPECT_EQ(vol::tree(vol::Image{unrecorded.after}), vol::tree(vol::Image{quiet.after}));
    EXPECT_EQ(unrecorded.after.substr(vol::kBlockBitmapAt, vol::kInodeTableAt - vol::kBlockBitmapAt),
              quiet.after.substr(vol::kBlockBitmapAt, vol::kInodeTableAt - vol::kBlockBitmapAt));
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, RecordedStory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Which step each transfer belongs to: the bitmap's bit and the counter of a
// block taken go with the step that says so, and the journal saves the
// 32-byte line of the bitmap before the first write that changes it.
TEST(RecordedStory, EachTransferBelongsToTheStepUnderWay) {
    const Recorded r = run_case({"mkdir", "", "mkdir /d"}, Printing::off, true);
    const story::Step *taken = nullptr;
    for (const story::Step &step : r.story.steps)
        if (step.name == "block_taken") taken = &step;
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->original, "[可用块申请] 新申请：1\n");
    std::vector<std::string> kinds;
    for (const story::Transfer &t : taken->transfers)
        kinds.push_back(std::string(story::name_of(t.kind)) + "@" + std::to_string(t.offset) + "+" +
                        std::to_string(t.length));
    // The block bitmap's first word, then the super block; the inode's steps
    // before had saved the piece of the super block already.
    EXPECT_EQ(kinds, (std::vector<std::string>{"saved@1024+32", "write@1024+8", "write@0+32"}));
    const story::Transfer &bit = taken->transfers[1];
    ASSERT_TRUE(bit.kept);
    EXPECT_EQ(bit.before[0], '\x01');  // block 0, the root's
    EXPECT_EQ(bit.after[0], '\x03');   // and block 1
    EXPECT_TRUE(r.story.opening.empty());
}

// A write of many blocks at once (a new file's letters) keeps no bytes; the
// metadata it changes does.
TEST(RecordedStory, LettersOfANewFileKeepNoBytes) {
    const Recorded r = run_case({"touch", "", "touch /f 20"}, Printing::off, true);
    int letters = 0;
    for (const story::Transfer &t : in_order(r.story)) {
        if (t.kind != story::Kind::write) continue;
        if (t.offset < vol::kDataAreaAt) {
            EXPECT_TRUE(t.kept) << t.offset;
        }
        if (t.length == 20 * 1024) {
            EXPECT_FALSE(t.kept);
            ++letters;
        }
    }
    EXPECT_EQ(letters, 1);
}

}  // namespace

}  // namespace simfs
