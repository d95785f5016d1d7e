// simfs killed with SIGKILL in the middle of commands: whatever moment the
// kill lands on, the next start plays the journal back and the volume is as
// before the command or as after it. And the signals that end simfs politely
// (SIGINT, SIGTERM, SIGHUP) and a standard output closed under it: the command
// that runs always finishes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <filesystem>

#include "support/hot_journal.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

namespace {

using Clock = std::chrono::steady_clock;

using image_bytes::write_file;

// Runs simfs in the current directory on `script` and kills it with SIGKILL
// after `delay`, unless it has ended by then. True when the kill cut it short.
bool run_and_kill(const std::string &script, std::chrono::microseconds delay) {
    Child simfs(SIMFS_BINARY);
    simfs.send(script);
    simfs.close_input();
    if (simfs.wait_exit(delay)) return false;
    simfs.signal(SIGKILL);
    return simfs.finish().status == 128 + SIGKILL;
}

// How long an uncut run of the script takes from a copy of `image`; only to
// spread the kills over the command, never compared with anything.
std::chrono::microseconds uncut_duration(const std::string &image, const std::string &script) {
    write_file("file.sys", image);
    const auto start = Clock::now();
    run_and_kill(script, std::chrono::seconds(30));
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// A tree of about 4000 blocks and 60 files: nested directories, files on
// direct, single- and double-indirect addresses, and a hard link.
std::string tree_script() {
    std::string script = "mkdir t/a/b/c t/d t/e\ntouch t/big 700\nln t/big t/e/same\n";
    const char *dirs[] = {"t", "t/a", "t/a/b", "t/a/b/c", "t/d", "t/e"};
    for (const char *d : dirs)
        for (int i = 0; i < 10; ++i)
            script +=
                "touch " + std::string(d) + "/f" + std::to_string(i) + " " + std::to_string(1 + 60 * i % 97) + "\n";
    return script + "exit\n";
}

// simfs started again in the current folder after a kill: it undoes what the
// kill left half done and says so, leaves no journal or fresh image behind,
// and the volume is clean and as it was before the command or after it.
void expect_whole_at_next_start(const std::string &where, const vol::Image &before, const std::string &tree_after) {
    const bool hot = journal_state() == Journal::State::hot;
    const ProgramRun start = run_simfs("exit\n");
    EXPECT_EQ(start.status, 0) << where;
    const std::string undone = hot ? "[Init] An unfinished command was undone from file.sys-journal\n" : "";
    EXPECT_EQ(masked(start.out), expand("[Init] File system already exists, loading ...\n" + undone +
                                        "[Init] File system loaded successfully!\n⟦/⟧" + kExitLine))
        << where;
    EXPECT_FALSE(std::filesystem::exists("file.sys-journal")) << where;
    EXPECT_FALSE(std::filesystem::exists("file.sys-new")) << where;

    const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "");
    EXPECT_EQ(check.status, 0) << where << "\n" << check.out;
    const vol::Image now = vol::Image::load();
    const std::string tree_now = vol::tree(now);
    if (tree_now == vol::tree(before))
        EXPECT_EQ(vol::difference_in_use(before, now), "") << where;
    else
        EXPECT_EQ(tree_now, tree_after) << where;
}

// A delay within an uncut run's duration, the same for a seed on every run.
std::chrono::microseconds seeded_delay(unsigned seed, std::chrono::microseconds duration) {
    std::mt19937 random(seed);
    return std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, std::max<long>(1, duration.count()))(random));
}

std::string kill_text(unsigned seed, std::chrono::microseconds delay, bool cut) {
    return "seed " + std::to_string(seed) + ", killed after " + std::to_string(delay.count()) + " us" +
           (cut ? "" : " (had ended)");
}

struct Scenario {
    const char *what;
    std::string setup;    // builds the volume the command starts from
    std::string command;  // the long command, killed somewhere inside
};

class CrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashTest, NextStartUndoesEveryKilledCommand) {
    const Scenario &scenario = GetParam();
    TempDir dir;
    ProgramRun setup = run_simfs(scenario.setup);
    ASSERT_EQ(setup.status, 0) << setup.out;
    const std::string base = read_file("file.sys");
    const vol::Image before = vol::Image::load();
    const std::string script = scenario.command + "\nexit\n";
    const auto duration = uncut_duration(base, script);
    const std::string tree_after = vol::tree(vol::Image::load());
    ASSERT_NE(tree_after, vol::tree(before));

    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        const auto delay = seeded_delay(seed, duration);
        write_file("file.sys", base);
        const bool cut = run_and_kill(script, delay);
        expect_whole_at_next_start(std::string(scenario.what) + ", " + kill_text(seed, delay, cut), before, tree_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashTest,
                         ::testing::Values(Scenario{"LargeTouch", "exit\n", "touch big 14000"},
                                           Scenario{"CopyTree", tree_script(), "cp -r t t2"},
                                           Scenario{"RemoveTree", tree_script(), "rm -r t"},
                                           Scenario{"DirectoryChains", "mkdir x\n",
                                                    "mkdir a/b/c/d/e/f/g/h/i/j/k/l/m x/n/o/p/q/r/s/t/u/v/w/y/z"},
                                           Scenario{"Erase", tree_script(), "erase"}),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.what); });

// --- Killed through one path to the image, started through another.

// Runs simfs in the current directory, types `command` once the prompt is
// there and kills it with SIGKILL `delay` later, unless the command has ended
// by then (true when it had not). With took given, waits for the command's
// end instead and says how long it ran.
bool kill_during(const std::string &command, std::chrono::microseconds delay,
                 std::chrono::microseconds *took = nullptr) {
    Child simfs(SIMFS_BINARY);
    simfs.wait_for(" > ");
    simfs.send(command + "\n");
    const auto start = Clock::now();
    if (took != nullptr) {
        simfs.wait_for(" > ", 2);
        *took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        simfs.send("exit\n");
        simfs.finish();
        return false;
    }
    std::this_thread::sleep_for(delay);
    simfs.signal(SIGKILL);
    // The prompt after the command, written before the kill, is still in the pipe.
    const std::string out = simfs.finish().out;
    return out.find(" > ", out.find(" > ") + 3) == std::string::npos;
}

// A volume in real/ and a long command, timed there once.
class KilledElsewhere : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory("real");
        in("real");
        ASSERT_EQ(run_simfs("exit\n").status, 0);
        base_ = read_file("file.sys");
        before_ = vol::Image::load();
        kill_during(command_, {}, &duration_);
        tree_after_ = vol::tree(vol::Image::load());
    }
    void in(const std::string &folder) { std::filesystem::current_path(dir_.path() + "/" + folder); }
    // Kills the command on the base volume at the seed's moment; what happened, for messages.
    std::string kill_at(unsigned seed) {
        const auto delay = seeded_delay(seed, duration_);
        write_file("file.sys", base_);
        return kill_text(seed, delay, kill_during(command_, delay));
    }

    TempDir dir_;
    const std::string command_ = "touch big 14000";
    std::string base_, tree_after_;
    vol::Image before_;
    std::chrono::microseconds duration_{};
};

// A link to the image in link/: a command killed through the link leaves its
// journal beside the image itself, where a start in real/ finds it, and
// nothing beside the link that a later start through the link would play
// over the work done since.
TEST_F(KilledElsewhere, ThroughALinkTheImagesOwnFolderUndoesIt) {
    std::filesystem::create_directory(dir_.path() + "/link");
    ASSERT_EQ(symlink("../real/file.sys", (dir_.path() + "/link/file.sys").c_str()), 0);
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        in("link");
        const std::string where = kill_at(seed);
        const auto beside_link = std::distance(std::filesystem::directory_iterator("."), {});
        EXPECT_EQ(beside_link, 1) << "link/ holds more than the link, " << where;
        in("real");
        if (journal_state() == Journal::State::hot) {
            // The checker through the link looks beside the image too.
            in("link");
            const std::string out = run_program(SIMFS_CHECK_BINARY, {}, "").out;
            EXPECT_EQ(out.substr(0, out.find('\n')), "simfs-check: " + dir_.path() +
                                                         "/real/file.sys-journal holds an unfinished command; "
                                                         "simfs undoes it at its next start")
                << where;
            in("real");
        }
        expect_whole_at_next_start(where, before_, tree_after_);

        // Work in real/, then a start through the link: nothing stale is played over it.
        ASSERT_EQ(run_simfs("mkdir w\nexit\n").status, 0);
        const std::string tree_with_work = vol::tree(vol::Image::load());
        in("link");
        EXPECT_EQ(masked(run_simfs("exit\n").out), expand(kLoaded + "⟦/⟧" + kExitLine)) << where;
        EXPECT_EQ(vol::tree(vol::Image::load()), tree_with_work) << where;
    }
}

// The folder copied after the kill, by cp -a or by tar (new files, new inode
// numbers): the start in the copy plays the journal back, and so does one in
// the folder itself.
TEST_F(KilledElsewhere, InACopyOfTheFolderTheJournalIsPlayedBack) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        in("real");
        const bool by_tar = seed % 2 == 1;
        const std::string where = kill_at(seed) + (by_tar ? ", copied by tar" : ", copied by cp -a");
        in("");
        std::filesystem::remove_all("copy");
        const std::string copy = by_tar ? "mkdir copy && tar -C real -cf - . | tar -C copy -xf -" : "cp -a real copy";
        ASSERT_EQ(run_program("/bin/sh", {"-c", copy}, "").status, 0) << where;
        in("copy");
        expect_whole_at_next_start(where + ", started in the copy", before_, tree_after_);
        in("real");
        expect_whole_at_next_start(where + ", started in the folder itself", before_, tree_after_);
    }
}

// --- Signals that end simfs: the command that runs finishes, then the
// metadata is saved and the status is 0; at the prompt they end it at once.

struct SignalCase {
    int number;
    const char *name;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class Leaving : public ::testing::TestWithParam<SignalCase> {};

std::string ending_for(const SignalCase &c) {
    return "\n" + std::string(c.name) + " captured. Exiting gracefully.\n" + kExitLine;
}

// Sends the signal once the command has run for `delay`; with took given, once
// the prompt after it is back, and took is how long the command ran.
ProgramRun run_and_signal(const std::string &command, int number, std::chrono::microseconds delay,
                          std::chrono::microseconds *took = nullptr) {
    Child simfs(SIMFS_BINARY);
    // Before the first prompt the handlers are not there yet. Standard input
    // stays open, so only the signal ends the program.
    simfs.wait_for(" > ");
    simfs.send(command);
    const auto start = Clock::now();
    if (took != nullptr) {
        simfs.wait_for(" > ", 2);
        *took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    } else {
        std::this_thread::sleep_for(delay);
    }
    simfs.signal(number);
    return simfs.finish();
}

TEST_P(Leaving, DuringACommandItFinishesFirst) {
    TempDir dir;
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    const std::string base = read_file("file.sys");
    std::chrono::microseconds duration{};
    run_and_signal("touch big 14000\n", GetParam().number, {}, &duration);
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, std::max<long>(1, duration.count() / 2))(random));
        write_file("file.sys", base);
        const ProgramRun run = run_and_signal("touch big 14000\n", GetParam().number, delay);
        const std::string where = "seed " + std::to_string(seed) + ", after " + std::to_string(delay.count()) + " us";
        EXPECT_EQ(run.status, 0) << where;
        const std::string ending = ending_for(GetParam());
        ASSERT_GE(run.out.size(), ending.size()) << where;
        EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending) << where;

        // Never half a file: none (the signal came at the prompt) or all of it.
        EXPECT_FALSE(std::filesystem::exists("file.sys-journal")) << where;
        const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "");
        EXPECT_EQ(check.status, 0) << where << "\n" << check.out;
        const std::string tree = vol::tree(vol::Image::load());
        EXPECT_TRUE(tree.empty() || tree == "/big f 14336000\n") << where << "\n" << tree;
    }
}

TEST_P(Leaving, AtThePromptItEndsAtOnce) {
    TempDir dir;
    Child simfs(SIMFS_BINARY);
    ASSERT_TRUE(simfs.wait_for(" > "));
    simfs.signal(GetParam().number);
    const ProgramRun run = simfs.finish();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(masked(run.out), expand(kCreated + "⟦/⟧") + ending_for(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, Leaving,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

// The output closed under simfs while it formats and traces: no SIGPIPE death,
// the volume is whole and the status 0, as at the end of input.
TEST(ClosedOutput, EndsAsAtTheEndOfInput) {
    TempDir dir;
    write_file("cmds", "mkdir a/b\ntouch a/f 40\ncat a/f\nmkdir c\nls\nexit\n");
    const ProgramRun piped = run_program(
        "/bin/bash",
        {"-c", std::string("'") + SIMFS_BINARY + "' d < cmds | head -c 800 >/dev/null; echo ${PIPESTATUS[0]}"}, "");
    EXPECT_EQ(piped.out, "0\n");
    const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(vol::Image::load().inode(0).type, 'd');
}

// Closed in the middle of a command's output: that command still runs to its
// end, and none after it runs.
TEST(ClosedOutput, TheCommandInProgressFinishes) {
    TempDir dir;
    ASSERT_EQ(run_simfs("touch f 200\nexit\n").status, 0);
    write_file("cmds", "cat f\ncp f g\nmkdir never\nexit\n");
    // cat prints 200 KiB, more than a pipe holds, so the close meets it.
    const ProgramRun piped = run_program(
        "/bin/bash",
        {"-c", std::string("'") + SIMFS_BINARY + "' < cmds | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}"}, "");
    EXPECT_EQ(piped.out, "0\n");
    EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "").status, 0);
    EXPECT_EQ(vol::tree(vol::Image::load()), "/f f 204800\n");
}

}  // namespace

}  // namespace simfs
