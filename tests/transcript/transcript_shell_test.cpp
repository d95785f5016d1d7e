// Whole-session transcripts of the shell: start and exit lines, the command
// table and its refusals, "touch" sizes, "erase", persistence, the end of
// input, Ctrl-C and the debug trace.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace simfs {

namespace {

// What "sum" prints while the volume holds nothing but its root directory. Tests that create files
// subtract their use from the same two constants, so this text and theirs share one baseline.
const std::string kFreshSum = sum_text(kFreeBlocks, kFreeInodes);

// The root is its own parent, so "." and ".." show the same row, with link count 2 as long as it
// has no subdirectory. The text still carries the ⟦ ⟧ and ⟪ ⟫ markers and has to pass through
// expand() before it is compared.
const std::string kRootListing =
    " dir  2  1.0K  <time> <time>  ⟪.⟫\n"
    " dir  2  1.0K  <time> <time>  ⟪..⟫\n";

// Runs one session that must end with status 0 and returns its masked output.
std::string run_ok(const std::string &input, const std::vector<std::string> &args = {}) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns a string. A wrong status is recorded, and the caller
    // still gets the output to compare.
    Session s = session(input, args);
    EXPECT_EQ(s.status, 0);
    return s.out;
}

// Leaves an image behind and returns its bytes.
std::string make_image(const std::string &input = "exit\n") {
    // Both the session and the read use the working directory, so the caller needs a live TempDir
    // before calling this. If file.sys is there already, the session loads it instead of creating
    // a new one.
    run_ok(input);
    return read_file("file.sys");
}

TEST(TranscriptShell, FreshStartThenSumAndExit) {
    TempDir dir;
    EXPECT_EQ(run_ok("sum\nexit\n"), expand(kCreated + "⟦/⟧" + kFreshSum + "⟦/⟧" + kExitLine));
    // 16 * 1024 * 1024 bytes: the image has its full size from the first session on, however
    // little is stored in it.
    EXPECT_EQ(read_file("file.sys").size(), 16777216u);
}

TEST(TranscriptShell, SecondStartLoadsTheVolumeAsItWasLeft) {
    TempDir dir;
    const std::string first = run_ok("touch f 3\nmkdir d\ncat f\nexit\n");
    // The letters of f are not known in advance, so they are cut out of the first session and
    // become the expectation for the second. "touch" and "mkdir" print nothing, so three prompts
    // stand side by side and the output of "cat" begins right after them. Its length is 3 * 1024
    // letters plus one line break, 3073.
    const size_t content_at = first.find(expand("⟦/⟧⟦/⟧⟦/⟧")) + expand("⟦/⟧⟦/⟧⟦/⟧").size();
    const std::string content = first.substr(content_at, 3073);
    ASSERT_EQ(content.size(), 3073u);
    // The first character that is not a lower-case letter has to be the last of the 3073, at index
    // 3072. This makes sure the cut holds content alone, with no piece of a prompt in it.
    ASSERT_EQ(content.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), 3072u);

    // The directory d raises the root's link count from 2 to 3. The summary is down by 4 blocks,
    // three for the content of f and one for d, and by 2 inodes, one for each of them.
    EXPECT_EQ(run_ok("ls\ncat f\nsum\nexit\n"),
              expand(kLoaded +
                     "⟦/⟧"
                     " dir  3  1.0K  <time> <time>  ⟪.⟫\n"
                     " dir  3  1.0K  <time> <time>  ⟪..⟫\n"
                     "file  1  3.0K  <time> <time>  f\n"
                     " dir  2  1.0K  <time> <time>  ⟪d⟫\n"
                     "⟦/⟧" +
                     content + "⟦/⟧" + sum_text(kFreeBlocks - 4, kFreeInodes - 2) + "⟦/⟧" + kExitLine));
}

TEST(TranscriptShell, CmdPrintsTheHelpText) {
    TempDir dir;
    // "sum" is listed twice in this text, and the comparison is exact, so both entries have to
    // stay as long as the shell prints them. The alternative words createFile, createDir and
    // changeDir are accepted by the shell but do not appear here.
    const std::string help =
        "Available commands:\n"
        "\tl / ls\n\t\tList files in current directory\n"
        "\tcd [path]\n\t\tChange working directory\n"
        "\tsum\n\t\tShow filesystem summary\n"
        "\tcat [filename]\n\t\tShow file content\n"
        "\ttouch [filename] [filesize_kb]\n\t\tCreate a file\n"
        "\tmkdir [dirname1] [dirname2] ...\n\t\tCreate a directory\n"
        "\trm [-r] [filename1] [filename2] ...\n\t\tRemove a file or directory\n"
        "\tcp [-r] [src] [dst]\n\t\tCopy a file or directory\n"
        "\tln [src] [dst]\n\t\tCreate a hard link\n"
        "\tstat [filename]\n\t\tShow file INode info\n"
        "\tsum\n\t\tShow filesystem summary\n"
        "\tclear\n\t\tClear screen\n"
        "\terase\n\t\tErase filesystem\n"
        "\texit\n\t\tExit\n";
    // Checks the literal above before it is used against the shell: one heading plus 14 entries of
    // two lines each gives 29. Adding or removing a command changes this number by 2.
    int lines = 0;
    for (char c : help) lines += c == '\n';
    ASSERT_EQ(lines, 29);
    // Extra words are ignored.
    EXPECT_EQ(run_ok("cmd\ncmd all\nexit\n"), expand(kCreated + "⟦/⟧" + help + "⟦/⟧" + help + "⟦/⟧" + kExitLine));
}

TEST(TranscriptShell, UnknownCommandsAndBlankLines) {
    TempDir dir;
    const std::string before = make_image();
    // Command words are compared whole and case-sensitively; only spaces are
    // trimmed, so a line of tabs splits into no words and prints nothing.
    const std::string out = run_ok("LS\nLs\nlx\nCd /\nexitt\nSUM\n\n     \n\t\t\n   ls   \nexit now\n");
    EXPECT_EQ(out, expand(kLoaded +
                          "⟦/⟧command not found: LS\nType 'cmd' to see all available commands\n"
                          "⟦/⟧command not found: Ls\nType 'cmd' to see all available commands\n"
                          "⟦/⟧command not found: lx\nType 'cmd' to see all available commands\n"
                          "⟦/⟧command not found: Cd\nType 'cmd' to see all available commands\n"
                          "⟦/⟧command not found: exitt\nType 'cmd' to see all available commands\n"
                          "⟦/⟧command not found: SUM\nType 'cmd' to see all available commands\n"
                          "⟦/⟧⟦/⟧⟦/⟧⟦/⟧" +
                          kRootListing + "⟦/⟧" + kExitLine));
    // Loading, refusing commands, listing and saving on exit together leave the image the same
    // byte for byte.
    EXPECT_EQ(read_file("file.sys"), before);
}

TEST(TranscriptShell, WrongWordCountsPrintTheUsagePairs) {
    TempDir dir;
    const std::string before = make_image();
    // One typed line and exactly what it prints before the next prompt; an empty output means that
    // the line is accepted or ignored in silence.
    struct Case {
        const char *line;
        const char *output;
    };
    // The createFile and createDir aliases name themselves in the first line but show the usage of
    // the main command, while changeDir reports its error as "cd". A flag does not count as a path
    // wherever it stands, so "cp a -r" has one path and is refused. For "rm" a flag is enough to
    // pass the count: "rm -r" prints nothing, while a bare "rm" is refused.
    const Case cases[] = {
        {"cat", "cat: invalid arguments\nUsage: cat [filename]\n"},
        {"cat a b", "cat: invalid arguments\nUsage: cat [filename]\n"},
        {"touch f", "touch: invalid arguments\nUsage: touch [filename] [filesize_kb]\n"},
        {"touch f 5 6", "touch: invalid arguments\nUsage: touch [filename] [filesize_kb]\n"},
        {"createFile f", "createFile: invalid arguments\nUsage: touch [filename] [filesize_kb]\n"},
        {"createFile f 1 2", "createFile: invalid arguments\nUsage: touch [filename] [filesize_kb]\n"},
        {"mkdir", "mkdir: invalid arguments\nUsage: mkdir [dirname1] [dirname2] ...\n"},
        {"createDir", "createDir: invalid arguments\nUsage: mkdir [dirname1] [dirname2] ...\n"},
        {"rm", "rm: invalid arguments\nUsage: rm [-r] [filename1] [filename2] ...\n"},
        {"rm -r", ""},
        {"rm -r -rf", ""},
        {"cp", "cp: invalid arguments\nUsage: cp [-r] [src] [dst]\n"},
        {"cp a", "cp: invalid arguments\nUsage: cp [-r] [src] [dst]\n"},
        {"cp -r a", "cp: invalid arguments\nUsage: cp [-r] [src] [dst]\n"},
        {"cp a -r", "cp: invalid arguments\nUsage: cp [-r] [src] [dst]\n"},
        {"ln", "ln: invalid arguments\nUsage: ln [src] [dst]\n"},
        {"ln a", "ln: invalid arguments\nUsage: ln [src] [dst]\n"},
        {"ln a b c", "ln: invalid arguments\nUsage: ln [src] [dst]\n"},
        {"stat", "stat: invalid arguments\nUsage: stat [filename]\n"},
        {"stat a b", "stat: invalid arguments\nUsage: stat [filename]\n"},
        {"cd", ""},
        {"changeDir", ""},
        {"cd a b", "cd: too many arguments\n"},
        {"cd a b c", "cd: too many arguments\n"},
        {"changeDir a b", "cd: too many arguments\n"},
    };
    // All cases run in one session, and input and expectation grow in step. Each output is
    // preceded by the prompt for "/", so the test also shows that the silent "cd" and "changeDir"
    // lines leave the working directory at the root.
    std::string input, expected = kLoaded;
    for (const Case &c : cases) {
        input += std::string(c.line) + "\n";
        expected += "⟦/⟧" + std::string(c.output);
    }
    EXPECT_EQ(run_ok(input + "exit\n"), expand(expected + "⟦/⟧" + kExitLine));
    EXPECT_EQ(read_file("file.sys"), before);
}

TEST(TranscriptShell, SumIgnoresExtraWords) {
    TempDir dir;
    EXPECT_EQ(run_ok("sum 1 2\nexit\n"), expand(kCreated + "⟦/⟧" + kFreshSum + "⟦/⟧" + kExitLine));
}

TEST(TranscriptShell, TouchRefusesSizesOutsideFifteenBits) {
    TempDir dir;
    const std::string before = make_image();
    // The numbers turn negative when their low 16 bits are read as signed: 40000 gives 40000 -
    // 65536 = -25536, 32768 gives -32768 and 65535 gives -1. The others have no digits where the
    // number should begin. Those are refused for that and not for being zero, since 65536, which
    // reduces to 0, is accepted in the next test.
    const char *sizes[] = {"abc", "40000", "-1", "99999999999", "32768", "65535", "-32768", "kb7", "-", "+"};
    std::string input, expected = kLoaded;
    for (const char *size : sizes) {
        input += std::string("touch f ") + size + "\n";
        expected += "⟦/⟧touch: invalid filesize\nUsage: touch [filename] [filesize_kb]\n";
    }
    input += "createFile f abc\n";
    expected += "⟦/⟧createFile: invalid filesize\nUsage: touch [filename] [filesize_kb]\n";
    // The listing shows the root's own two entries alone, so none of the refused lines left a file
    // f behind.
    EXPECT_EQ(run_ok(input + "ls\nexit\n"), expand(expected + "⟦/⟧" + kRootListing + "⟦/⟧" + kExitLine));
    EXPECT_EQ(read_file("file.sys"), before);
}

// A leading plus sign is accepted too, so "+2" gives 2 KB. Seven prompts stand together before the
// listing: the six creating lines print nothing, and the seventh prompt is that of "ls".
TEST(TranscriptShell, TouchSizesAreReducedToSixteenBits) {
    TempDir dir;
    // 65537 keeps its low 16 bits (1), 65536 becomes 0, and the conversion
    // stops at the first character that is not a digit.
    EXPECT_EQ(run_ok("touch a 65537\ntouch b 7kb\ntouch c 65536\ntouch d 12abc\ntouch e +2\n"
                     "createFile g 3x\nls\nexit\n"),
              expand(kCreated + "⟦/⟧⟦/⟧⟦/⟧⟦/⟧⟦/⟧⟦/⟧⟦/⟧" + kRootListing +
                     "file  1  1.0K  <time> <time>  a\n"
                     "file  1  7.0K  <time> <time>  b\n"
                     "file  1     0  <time> <time>  c\n"
                     "file  1   12K  <time> <time>  d\n"
                     "file  1  2.0K  <time> <time>  e\n"
                     "file  1  3.0K  <time> <time>  g\n"
                     "⟦/⟧" +
                     kExitLine));
}

TEST(TranscriptShell, EraseLeavesAFreshVolume) {
    TempDir dir;
    // "erase" is typed inside /d, which stops existing with the old volume. The prompt after it
    // therefore has to be back at "/", and "cd d" has to fail, naming the absolute path /d.
    const std::string out = run_ok("mkdir d\ntouch d/f 5\ncd d\nerase\nsum\nls\ncd d\nexit\n");
    EXPECT_EQ(out, expand(kCreated + "⟦/⟧⟦/⟧⟦/⟧⟦/d⟧[Erase] Filesystem erased\n⟦/⟧" + kFreshSum + "⟦/⟧" + kRootListing +
                          "⟦/⟧cd: /d: No such file or directory\n⟦/⟧" + kExitLine));
    // Nothing of the old volume remains: its blocks 1 to 6 (the directory and
    // the file's content) are zero again.
    const std::string image = read_file("file.sys");
    // An ASSERT, because the next check cuts bytes out of the middle of the image, and on a
    // shorter one substr could throw instead of reporting a failure.
    ASSERT_EQ(image.size(), 16777216u);
    // Data blocks start at byte 528384 and take 1024 bytes each, so block 1 starts 1024 bytes
    // further on. Block 0 is left out because the fresh root uses it again. The six blocks are one
    // for d and five for the 5 KB of d/f.
    EXPECT_EQ(image.substr(528384 + 1024, 6 * 1024), std::string(6 * 1024, '\0'));
    // And the next start loads the fresh volume.
    EXPECT_EQ(run_ok("sum\nexit\n"), expand(kLoaded + "⟦/⟧" + kFreshSum + "⟦/⟧" + kExitLine));
}

TEST(TranscriptShell, EndOfInputEndsLikeExit) {
    TempDir dir;
    // The prompt line is ended, then the volume is saved as on "exit".
    EXPECT_EQ(run_ok("touch f 2\n"), expand(kCreated + "⟦/⟧⟦/⟧\n" + kExitLine));
    // With no input at all there is still one prompt, then the line break and the exit line. The
    // volume loaded here is the one the session before it saved.
    EXPECT_EQ(run_ok(""), expand(kLoaded + "⟦/⟧\n" + kExitLine));
    // A last line without its line break is still a command.
    EXPECT_EQ(run_ok("touch g 1"), expand(kLoaded + "⟦/⟧⟦/⟧\n" + kExitLine));
    // Both files are listed, which proves that the sessions ended by end of input were saved and
    // that the unfinished line "touch g 1" was carried out.
    EXPECT_EQ(run_ok("ls\nexit\n"), expand(kLoaded + "⟦/⟧" + kRootListing +
                                           "file  1  2.0K  <time> <time>  f\n"
                                           "file  1  1.0K  <time> <time>  g\n"
                                           "⟦/⟧" +
                                           kExitLine));
}

// The screen is cleared by the clear on the PATH, before the banner at the
// start and where "clear" is typed, with no signal of the shell's blocked in
// it; without a clear the shell says what sh would, and starts all the same.
TEST(TranscriptShell, TheClearOnThePathRunsBeforeWhatFollowsIt) {
    TempDir dir;
    ASSERT_EQ(mkdir("bin", 0755), 0);
    {
        // The inner block closes the stream, so the whole script is in the file before it is made
        // executable and run.
        std::ofstream clear("bin/clear");
        clear << "#!/bin/sh\nprintf '<clear %s>' \"$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)\"\n";
    }
    ASSERT_EQ(chmod("bin/clear", 0755), 0);
    const auto run_with_path = [](const std::string &path) {
        // sh takes the word after the command string as $0, so exec replaces sh with simfs under
        // the changed PATH, and the status collected is that of simfs. 2>&1 puts the complaint
        // about a missing clear into the captured output at the place where it happens.
        return run_program("/bin/sh", {"-c", "PATH=" + path + " exec \"$0\" 2>&1", SIMFS_BINARY}, "clear\nexit\n");
    };
    // Sixteen zeros are a 64-bit mask with no signal blocked. If the shell started the command
    // while holding a signal back, a digit here would differ.
    const std::string cleared = "<clear 0000000000000000>";
    // The temporary bin comes first so that its clear is the one found; the system directories
    // stay on the path because the script needs sed.
    const ProgramRun with_clear = run_with_path(dir.path() + "/bin:/usr/bin:/bin");
    EXPECT_EQ(with_clear.status, 0);
    // rfind with position 0 looks at the very start only, so this means "begins with". It reads
    // the raw output because the masked text compared below starts at kCreated and no longer shows
    // the first clear or the banner.
    EXPECT_EQ(with_clear.out.rfind(cleared + "\n\n  ", 0), 0u) << with_clear.out;
    EXPECT_EQ(masked(with_clear.out), expand(kCreated + "⟦/⟧" + cleared + "⟦/⟧" + kExitLine));

    // Without the old image the second run creates a volume again, so both runs can be compared
    // with kCreated.
    std::remove("file.sys");
    const ProgramRun without = run_with_path(dir.path() + "/nowhere");
    EXPECT_EQ(without.status, 0);
    // This is the wording of dash for a missing command. Where /bin/sh is another shell the text
    // can differ, and the two checks below depend on it.
    const std::string not_found = "sh: 1: clear: not found\n";
    EXPECT_EQ(without.out.rfind(not_found + "\n\n  ", 0), 0u) << without.out;
    EXPECT_EQ(masked(without.out), expand(kCreated + "⟦/⟧" + not_found + "⟦/⟧" + kExitLine));
}

// Starts simfs with a standard input that stays open, runs the given
// commands, waits for the prompt after the last of them, sends SIGINT and
// collects the rest of its output.
ProgramRun interrupt_at_prompt(const std::string &input_before) {
    Child simfs(SIMFS_BINARY);
    simfs.send(input_before);
    // One prompt comes before the first command and one more after each line: "" waits for 1,
    // "touch f 1\n" for 2. Waiting for the last one makes sure that the commands are done before
    // the signal is sent. The prompt looked for is that of "/", so the commands must not change
    // the working directory.
    size_t prompts_wanted = 1;
    for (char c : input_before) prompts_wanted += c == '\n';
    simfs.wait_for(prompt("/"), prompts_wanted);
    simfs.signal(SIGINT);
    return simfs.finish(60);
}

TEST(TranscriptShell, InterruptAtThePromptSavesAndExitsWithZero) {
    TempDir dir;
    const ProgramRun first = interrupt_at_prompt("");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(masked(first.out), expand(kCreated + "⟦/⟧\nSIGINT captured. Exiting gracefully.\n" + kExitLine));

    // Changes made before the interrupt are on the image afterwards.
    const ProgramRun second = interrupt_at_prompt("touch f 1\n");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(masked(second.out), expand(kLoaded + "⟦/⟧⟦/⟧\nSIGINT captured. Exiting gracefully.\n" + kExitLine));
    // A third session reads the file back from the image, so the save on SIGINT is checked on disk
    // and not just by its message.
    EXPECT_EQ(run_ok("ls\nexit\n"),
              expand(kLoaded + "⟦/⟧" + kRootListing + "file  1  1.0K  <time> <time>  f\n⟦/⟧" + kExitLine));
}

TEST(TranscriptShell, RefusesAnImageItCannotRead) {
    TempDir dir;
    // A link to itself exists but can never be opened; formatting over it
    // would be wrong, so the start stops before anything is written.
    ASSERT_EQ(symlink("file.sys", "file.sys"), 0);
    Session s = session("exit\n");
    EXPECT_EQ(s.status, 1);
    // This is the whole output: the start fails before any prompt, so the "exit" that was sent is
    // never read as a command. The text in parentheses is the system's message for ELOOP.
    EXPECT_EQ(s.out,
              "[Init] file.sys exists but cannot be opened for reading and writing (Too many levels of symbolic "
              "links); it is left untouched\n");
}

TEST(TranscriptShell, RefusesASuperBlockLargerThanTheLayout) {
    TempDir dir;
    struct Case {
        int offset;  // of the field in the super block
        int value;
        const char *counts;
    };
    // Each case goes one past a limit, 15868 + 1 or 8192 + 1, and leaves the other count at its
    // largest allowed value, so that one field alone causes the refusal.
    const Case cases[] = {
        {layout::kSuperDataBlockNumAt, 15869, "15869 data blocks and 8192 inodes"},
        {layout::kSuperInodeNumAt, 8193, "15868 data blocks and 8193 inodes"},
    };
    for (const Case &c : cases) {
        // Every round patches a newly made image, so the change of one case does not carry over
        // into the next.
        std::string image = make_image();
        image_bytes::put32(image, c.offset, c.value);
        image_bytes::write_file("file.sys", image);
        Session s = session("touch f 1\nexit\n");
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.out, std::string("[Init] File system already exists, loading ...\n") +
                             "[Init] file.sys is not a simfs volume: its super block counts " + c.counts +
                             " (at most 15868 and 8192); it is left untouched\n");
        // The image still equals the patched bytes, so neither the refusal nor the "touch" waiting
        // in the input wrote anything to it.
        EXPECT_EQ(read_file("file.sys"), image);
        // If the refused image stayed, make_image() in the next round would try to load it and
        // fail instead of creating a new one.
        std::remove("file.sys");
    }
}

// The order matters here: the root's inode is printed when it is first saved, before block 0 is
// taken for it, so the dump shows link count 0 and every address as -1. The finished root has link
// count 2, as kRootListing shows.
const std::string kRootCreationTrace =
    "[Init] File system does not exist, creating ...\n"
    "[初始化根目录] 准备初始化 ...\n"
    "[可用 INode 申请] 新申请：0\n"
    "[保存 Inode] 保存如下 Inode ...\n"
    "------------------- INode Info -------------------\n"
    "INode ID:\t\t0\n"
    "File Type:\t\td\n"
    "File Size:\t\t1.0K\n"
    "Create Time:\t\t<time>\n"
    "Modify Time:\t\t<time>\n"
    "Link Count:\t\t0\n"
    "Direct Addr:\t\t-1 -1 -1 -1 -1 -1 -1 -1 -1 -1 \n"
    "Indirect Addr:\t\t-1 \n"
    "Double Indirect Addr:\t-1 \n"
    "--------------------------------------------------\n"
    "[可用块申请] 新申请：0\n"
    "[初始化根目录] 初始化完成！\n"
    "[Init] File system created successfully!\n"
    "[初始化工作目录] 当前工作目录为 /（INode ID 为 0）\n";

TEST(TranscriptShell, TraceOfAFreshStart) {
    for (const char *arg : {"d", "debug"}) {
        SCOPED_TRACE(arg);
        TempDir dir;
        // The line of three spaces is traced exactly like the empty one, because spaces are
        // trimmed before the line is echoed. The second argument has no effect.
        EXPECT_EQ(run_ok("\n   \nexit\n", {arg, "ignored"}),
                  expand(kRootCreationTrace +
                         "⟦/⟧用户输入：，分割结果：[]，长度：0，为空：1\n"
                         "⟦/⟧用户输入：，分割结果：[]，长度：0，为空：1\n"
                         "⟦/⟧用户输入：exit，分割结果：[exit]，长度：1，为空：0\n" +
                         kExitLine));
    }
}

TEST(TranscriptShell, TraceOfTheBitmaps) {
    TempDir dir;
    make_image("touch f 7\nexit\n");  // blocks 0 to 7 and inodes 0 and 1 in use
    // The bitmaps are printed byte by byte as signed numbers, without separators. Blocks 0 to 7
    // fill the first byte, 0xFF, which reads as -1; inodes 0 and 1 set the two lowest bits, which
    // make 3. The loops start at 1 because byte 0 is in the string already, and they fill up to
    // 2048 and 1024 bytes.
    std::string block_bytes = "-1", inode_bytes = "3";
    for (int i = 1; i < 2048; ++i) block_bytes += "0";
    for (int i = 1; i < 1024; ++i) inode_bytes += "0";
    const std::string bitmaps = "Block Bitmap: \n" + block_bytes +
                                "\n"
                                "已分配的块列表：[0, 1, 2, 3, 4, 5, 6, 7]\n"
                                "INode Bitmap:\n" +
                                inode_bytes +
                                "\n"
                                "已分配的 Inode 列表：[0, 1]\n";
    // The echo drops the outer spaces of the second line but keeps the two between its words,
    // while the split yields no empty word for them. The extra word "now" is ignored.
    EXPECT_EQ(run_ok("bm\n  bitmap  now \nexit\n", {"d"}),
              expand(kLoaded + "[初始化工作目录] 当前工作目录为 /（INode ID 为 0）\n" +
                     "⟦/⟧用户输入：bm，分割结果：[bm]，长度：1，为空：0\n" + bitmaps +
                     "⟦/⟧用户输入：bitmap  now，分割结果：[bitmap, now]，长度：2，为空：0\n" + bitmaps +
                     "⟦/⟧用户输入：exit，分割结果：[exit]，长度：1，为空：0\n" + kExitLine));
}

TEST(TranscriptShell, EraseSendsItsTraceToTheNullDevice) {
    TempDir dir;
    make_image();
    // Making a new root would normally print the lines of kRootCreationTrace. Here just the
    // [Erase] line may appear, and the trace of the following "exit" shows that tracing is on
    // again afterwards.
    EXPECT_EQ(run_ok("erase\nexit\n", {"d"}), expand(kLoaded + "[初始化工作目录] 当前工作目录为 /（INode ID 为 0）\n" +
                                                     "⟦/⟧用户输入：erase，分割结果：[erase]，长度：1，为空：0\n"
                                                     "[Erase] Filesystem erased\n"
                                                     "⟦/⟧用户输入：exit，分割结果：[exit]，长度：1，为空：0\n" +
                                                     kExitLine));
}

TEST(TranscriptShell, NoTraceWithoutTheExactArgument) {
    for (const char *arg : {"Debug", "-d", "dd", "D", "debug2", ""}) {
        SCOPED_TRACE(arg);
        TempDir dir;
        // Without the trace, "bitmap" and "bm" are still known commands: they print nothing rather
        // than "command not found", so three prompts stand together before the listing.
        EXPECT_EQ(run_ok("bitmap\nbm\nls\nexit\n", {arg}),
                  expand(kCreated + "⟦/⟧⟦/⟧⟦/⟧" + kRootListing + "⟦/⟧" + kExitLine));
    }
    // The argument counts only in first place.
    TempDir dir;
    EXPECT_EQ(run_ok("bitmap\nexit\n", {"x", "d"}), expand(kCreated + "⟦/⟧⟦/⟧" + kExitLine));
}

}  // namespace

namespace {

// getline drops the line breaks, and a break at the very end adds no empty line, so the count is
// that of the printed lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The bracketed tag a line begins with, after the prompt if it has one; "" for none.
std::string tag_of(const std::string &line) {
    // Commands that print nothing leave several prompts on one line, so the text after the last
    // one counts. The prompt is the one for "/", so a tag after the prompt of another directory is
    // not found.
    const std::string prompt = expand("⟦/⟧");
    const size_t at = line.rfind(prompt);
    const std::string after_prompt = at == std::string::npos ? line : line.substr(at + prompt.size());
    if (after_prompt.empty() || after_prompt[0] != '[') return "";
    // "[Erase] Filesystem erased" gives "[Erase]". When no "] " follows, find returns npos, adding
    // 1 wraps it to 0, and the result is the empty string.
    return after_prompt.substr(0, after_prompt.find("] ") + 1);
}

// The child inherits the variable from the environment of the test process. It is removed again
// before returning, so that later sessions in the same process run with the default language.
Session english_session(const std::string &input, const std::vector<std::string> &args) {
    setenv("SIMFS_TRACE", "en", 1);
    Session s = session(input, args);
    unsetenv("SIMFS_TRACE");
    return s;
}

}  // namespace

// SIMFS_TRACE=en: every trace line in English, its tag first as it is, and
// the long-name notice in English too, traced or not. Beside it the default,
// line for line with the same tags.
TEST(TranscriptShell, TraceInEnglishBesideTheOriginal) {
    TempDir dir;
    const std::string image = make_image();
    // The name is two bytes over the 29 that an entry keeps, so it is cut and the notice appears.
    const std::string long_name(31, 'a'), cut(29, 'a');
    const std::string script = "cd /\ntouch " + long_name + " 0\nexit\n";
    const Session english = english_session(script, {"d"});
    // Puts back the bytes from before the English session. Otherwise the file would already exist,
    // and the second session would take another path with other trace lines.
    image_bytes::write_file("file.sys", image);
    const Session original = session(script, {"d"});
    ASSERT_EQ(english.status, 0);
    // Compares the start and the whole trace of "cd /", up to the prompt of the "touch" line. The
    // rest is covered by the searches and the comparison of tags below.
    EXPECT_EQ(english.out.substr(0, english.out.find(expand("⟦/⟧input: touch"))),
              expand(kLoaded + "[初始化工作目录] the working directory is / (inode 0)\n"
                               "⟦/⟧input: cd /, split into [cd, /], count 2, empty 0 (1: yes, 0: no)\n"
                               "[获取绝对路径] the path to make absolute, as typed: /\n"
                               "[获取绝对路径] / is absolute already: it is taken as typed\n"
                               "[查找 Inode] looking up the inode of the path / ...\n"
                               "[路径分割] the path to split, as typed: /\n"
                               "[获取绝对路径] the path to make absolute, as typed: /\n"
                               "[获取绝对路径] / is absolute already: it is taken as typed\n"
                               "[路径分割] the absolute path: /\n"
                               "[路径分割] its components, each followed by a space: []\n"
                               "[查找 Inode] the path has no components: it is the root, inode 0\n"
                               "[查找 Inode] the result of the lookup:\n"
                               "[查找 Inode] the directory that holds it: inode 0\n"
                               "[查找 Inode] what it names: inode 0\n"
                               "[切换工作目录] the working directory changes: / -> /\n"));
    // Slots 0 and 1 of the root's first entry block hold "." and "..", so the first new entry goes
    // into slot 2. The name shown is the one already cut.
    const std::string english_entry =
        "[新增目录项] slot 2 of entry block 0 is free; it now holds:\n"
        "-------------- Dentry Info ---------------\n"
        "INode ID:\t1\n"
        "File Name:\t" +
        cut +
        "\n"
        "------------------------------------------\n";
    const std::string english_notice =
        "[设置目录项文件名] the name is too long: it has 31 bytes, and an entry keeps at most 29\n"
        "[设置目录项文件名] the entry stores the name cut to: " +
        cut + "\n";
    // Searching for the two texts joined together also demands that the entry is printed directly
    // after the notice.
    EXPECT_NE(english.out.find(english_notice + english_entry), std::string::npos) << english.out;
    EXPECT_NE(original.out.find("[设置目录项文件名] 文件名过长，filename.size() 为 31，应小于最大长度 29\n"
                                "[设置目录项文件名] 截断文件名存入：" +
                                cut +
                                "\n"
                                "[新增目录项] Dentry 数据块 0 的第 2 个 Dentry 为空，已设置为 \n"
                                "--------------- 目录项信息 ---------------\n"
                                "INode ID：\t1\n"
                                "文件名：\t" +
                                cut + "\n"),
              std::string::npos)
        << original.out;
    const std::vector<std::string> in_english = lines_of(english.out), as_printed = lines_of(original.out);
    // The lines are compared by index, so the counts have to agree first; with fewer lines in one
    // output the loop would read past its end.
    ASSERT_EQ(in_english.size(), as_printed.size());
    for (size_t i = 0; i < in_english.size(); ++i) EXPECT_EQ(tag_of(in_english[i]), tag_of(as_printed[i])) << i;
}

// Untraced, SIMFS_TRACE=en changes the long-name notice and nothing else.
TEST(TranscriptShell, UntracedOnlyTheNoticeIsInEnglish) {
    TempDir dir;
    const std::string long_name(31, 'b'), cut(29, 'b');
    const std::string script = "mkdir " + long_name + "\nls\nexit\n";
    const Session english = english_session(script, {});
    // The second session has to create its volume as the first one did, or its start line and
    // listing would differ for reasons other than the language.
    std::remove("file.sys");
    const Session original = session(script, {});
    const std::string notice_en =
        "[设置目录项文件名] the name is too long: it has 31 bytes, and an entry keeps at most 29\n"
        "[设置目录项文件名] the entry stores the name cut to: " +
        cut + "\n";
    const std::string notice =
        "[设置目录项文件名] 文件名过长，filename.size() 为 31，应小于最大长度 29\n"
        "[设置目录项文件名] 截断文件名存入：" +
        cut + "\n";
    std::string expected = original.out;
    // An ASSERT, because replace() throws when it is given npos as a position.
    ASSERT_NE(expected.find(notice), std::string::npos) << expected;
    // The expectation is the default output with the notice swapped for its English text and
    // nothing else touched, so a difference in any other line, such as the listing, makes the
    // comparison fail.
    expected.replace(expected.find(notice), notice.size(), notice_en);
    EXPECT_EQ(english.out, expected);
}

}  // namespace simfs
