// simfs killed with SIGKILL in the middle of long commands: whatever moment
// the kill lands on, simfs-check -y brings the image back to clean.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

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

// A tree of about 4000 blocks: nested directories, files on direct, single-
// and double-indirect addresses, and a hard link.
std::string tree_script() {
    std::string script = "mkdir t/a/b/c t/d t/e\ntouch t/big 700\nln t/big t/e/same\n";
    const char *dirs[] = {"t", "t/a", "t/a/b", "t/a/b/c", "t/d", "t/e"};
    for (const char *d : dirs)
        for (int i = 0; i < 8; ++i) script += "touch " + std::string(d) + "/f" + std::to_string(i) + " " + std::to_string(1 + 60 * i % 97) + "\n";
    return script + "exit\n";
}

struct Scenario {
    const char *what;
    std::string setup;    // builds the volume the command starts from
    std::string command;  // the long command, killed somewhere inside
};

class CrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashTest, CheckerRepairsEveryKilledRun) {
    const Scenario &scenario = GetParam();
    TempDir dir;
    ProgramRun setup = run_simfs(scenario.setup);
    ASSERT_EQ(setup.status, 0) << setup.out;
    ASSERT_EQ(run_program(SIMFS_CHECK_BINARY, {}, "").status, 0);
    const std::string base = read_file("file.sys");
    const std::string script = scenario.command + "\nexit\n";
    const auto duration = uncut_duration(base, script);

    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        std::mt19937 random(seed);
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, std::max<long>(1, duration.count()))(random));
        write_file("file.sys", base);
        const bool cut = run_and_kill(script, delay);
        const std::string where = std::string(scenario.what) + ", seed " + std::to_string(seed) + ", killed after " +
                                  std::to_string(delay.count()) + " us" + (cut ? "" : " (had ended)");

        ProgramRun repair = run_program(SIMFS_CHECK_BINARY, {"-y"}, "");
        EXPECT_EQ(repair.status, 0) << where << "\n" << repair.out;
        ProgramRun again = run_program(SIMFS_CHECK_BINARY, {}, "");
        EXPECT_EQ(again.status, 0) << where << "\n" << again.out;
        EXPECT_NE(again.out.find("file.sys: clean, "), std::string::npos) << where << "\n" << again.out;

        // The repaired volume goes on working.
        ASSERT_EQ(run_simfs("touch after 30\nmkdir after_dir/x\nrm after\nexit\n").status, 0) << where;
        ProgramRun used = run_program(SIMFS_CHECK_BINARY, {}, "");
        EXPECT_EQ(used.status, 0) << where << "\n" << used.out;
    }
}

// Ctrl-C in the middle of a long command: the program leaves once the image
// write in progress is complete, through its exit path, with status 0. It
// never leaves between a bitmap and the super block write that settles its
// counter, so the saved counters agree with the bitmaps; what the command
// left half done is what simfs-check -y repairs.
// With took given, the interrupt waits for the prompt after the command, and
// took is how long the command ran: a calibration, never compared.
ProgramRun run_and_interrupt(const std::string &command, std::chrono::microseconds delay,
                             std::chrono::microseconds *took = nullptr) {
    Child simfs(SIMFS_BINARY);
    // Ctrl-C before the first prompt meets the default action: the handler
    // is installed once the volume is up. Standard input stays open, so only
    // Ctrl-C ends the program.
    simfs.wait_for(" > ");
    simfs.send(command);
    const auto start = Clock::now();
    if (took != nullptr) {
        simfs.wait_for(" > ", 2);
        *took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    } else {
        std::this_thread::sleep_for(delay);
    }
    simfs.signal(SIGINT);
    return simfs.finish();
}

TEST(Interrupt, DuringALongCommandLeavesAfterTheWriteInProgress) {
    TempDir dir;
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    const std::string base = read_file("file.sys");
    std::chrono::microseconds duration{};
    write_file("file.sys", base);
    run_and_interrupt("touch big 14000\n", {}, &duration);
    const std::string ending = "\nSIGINT captured. Exiting gracefully.\n[Exit] File system metadata saved, exit successfully!\n";
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        std::mt19937 random(seed);
        const auto delay = std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, std::max<long>(1, duration.count() / 6))(random));
        write_file("file.sys", base);
        const ProgramRun run = run_and_interrupt("touch big 14000\n", delay);
        const std::string where = "seed " + std::to_string(seed) + ", after " + std::to_string(delay.count()) + " us";
        EXPECT_EQ(run.status, 0) << where;
        ASSERT_GE(run.out.size(), ending.size()) << where;
        EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending) << where;

        const ProgramRun check = run_program(SIMFS_CHECK_BINARY, {}, "");
        EXPECT_EQ(check.out.find("super block: avail_"), std::string::npos) << where << "\n" << check.out;
        EXPECT_EQ(run_program(SIMFS_CHECK_BINARY, {"-y"}, "").status, 0) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(LongCommands, CrashTest,
                         ::testing::Values(Scenario{"LargeTouch", "exit\n", "touch big 14000"},
                                           Scenario{"CopyTree", tree_script(), "cp -r t t2"},
                                           Scenario{"RemoveTree", tree_script(), "rm -r t"}),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.what); });

}  // namespace
