// What each program says of itself when asked (--help, --version) and when
// its command line is wrong: in an empty folder, which it must leave empty,
// with a terminal type set, so that a shell that went on to start would
// clear the screen into the output.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/transcript.h"

namespace simfs {

namespace {

// The program as a user starts it from a terminal: TERM set, standard error
// shown with standard output.
ProgramRun run_as_typed(const std::string &binary, const std::vector<std::string> &args,
                        const std::string &input = "") {
    std::vector<std::string> shell_args{"-c", "TERM=xterm exec \"$0\" \"$@\" 2>&1", binary};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell_args, input);
}

bool folder_is_empty() { return std::filesystem::is_empty(std::filesystem::current_path()); }

struct Program {
    const char *name;
    const char *binary;
    const char *see_also;  // the man page --help names
    bool short_forms;      // -h and -V too: simfs ignores every word but its own
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

const Program kPrograms[] = {
    {"simfs", SIMFS_BINARY, "simfs(1)", false},
    {"simfs-check", SIMFS_CHECK_BINARY, "simfs-check(8)", true},
    {"simfs-view", SIMFS_VIEW_BINARY, "simfs-view(1)", true},
    {"simfs-mount", SIMFS_MOUNT_BINARY, "simfs-mount(8)", true},
    {"simfs-lab", SIMFS_LAB_BINARY, "simfs-lab(1)", true},
};

class AskedAboutItself : public ::testing::TestWithParam<Program> {};

TEST_P(AskedAboutItself, PrintsOnlyTheAnswerAndTouchesNothing) {
    const Program &p = GetParam();
    std::vector<std::string> help_words{"--help"}, version_words{"--version"};
    if (p.short_forms) {
        help_words.push_back("-h");
        version_words.push_back("-V");
    }
    TempDir dir;
    for (const std::string &word : version_words) {
        const ProgramRun run = run_as_typed(p.binary, {word});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, std::string(p.name) + " " SIMFS_VERSION "\n") << word;
    }
    for (const std::string &word : help_words) {
        const ProgramRun run = run_as_typed(p.binary, {word}, "exit\n");
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out.rfind("usage: " + std::string(p.name) + " ", 0), 0u) << run.out;
        const std::string last = "See " + std::string(p.see_also) + ".\n";
        ASSERT_GE(run.out.size(), last.size());
        EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.out;
        EXPECT_EQ(run.out.find('\033'), std::string::npos) << "the screen was cleared";
    }
    EXPECT_TRUE(folder_is_empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, AskedAboutItself, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The shell answers the two words wherever they stand; every other word keeps
// its old meaning: "d" first switches the trace on, the rest is ignored.
TEST(AskedAboutItself, TheShellIgnoresEveryOtherWord) {
    TempDir dir;
    const ProgramRun help = run_as_typed(SIMFS_BINARY, {"d", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: simfs [d | debug]\n", 0), 0u) << help.out;
    EXPECT_TRUE(folder_is_empty());

    const ProgramRun run = run_program(SIMFS_BINARY, {"-h", "-V", "--port", "x"}, "exit\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(masked(run.out), expand(kCreated + "⟦/⟧" + kExitLine));
    EXPECT_TRUE(std::filesystem::exists("file.sys"));
}

// One line that says what is wrong, then the usage; status 2, nothing made.
struct WrongLine {
    const char *what;
    const char *binary;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const WrongLine &c, std::ostream *os) { *os << c.what; }

const std::string kCheckUsage = "usage: simfs-check [-y] [IMAGE]\n";
const std::string kViewUsage =
    "usage: simfs-view [IMAGE] [--port N] [--shell]\n       simfs-view --snapshot OUT.html [IMAGE]\n";
const std::string kMountUsage = "usage: simfs-mount IMAGE MOUNTPOINT [-f] [-o ro]\n";
const std::string kLabUsage =
    "usage: simfs-lab state [IMAGE] [--json]\n"
    "       simfs-lab what-happened [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab predict [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab check --seed S [--ops N] [--json] ANSWERS\n"
    "       simfs-lab crash COMMAND [--on IMAGE] [--setup LINES] [--reorder] [--seed S]\n"
    "                       [--ask | --answers] [--json]\n";

class WrongCommandLine : public ::testing::TestWithParam<WrongLine> {};

TEST_P(WrongCommandLine, SaysWhyAndShowsTheUsage) {
    TempDir dir;
    const ProgramRun run = run_as_typed(GetParam().binary, GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_TRUE(folder_is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, WrongCommandLine,
    ::testing::Values(
        WrongLine{
            "CheckUnknown", SIMFS_CHECK_BINARY, {"--repair"}, "simfs-check: unknown option '--repair'\n" + kCheckUsage},
        WrongLine{"CheckTwoImages",
                  SIMFS_CHECK_BINARY,
                  {"a.sys", "b.sys"},
                  "simfs-check: one image at a time\n" + kCheckUsage},
        WrongLine{"ViewUnknown", SIMFS_VIEW_BINARY, {"-p", "80"}, "simfs-view: unknown option '-p'\n" + kViewUsage},
        WrongLine{"ViewNoPort", SIMFS_VIEW_BINARY, {"--port"}, "simfs-view: --port needs a value\n" + kViewUsage},
        WrongLine{
            "ViewShellOnAnotherName",
            SIMFS_VIEW_BINARY,
            {"--shell", "lab.sys"},
            "simfs-view: --shell runs simfs, which works on the file.sys of its directory: 'lab.sys' is not named "
            "file.sys\n" +
                kViewUsage},
        WrongLine{"ViewShellSnapshot",
                  SIMFS_VIEW_BINARY,
                  {"--shell", "--snapshot", "v.html"},
                  "simfs-view: --shell serves a page; --snapshot writes one\n" + kViewUsage},
        WrongLine{"MountUnknown",
                  SIMFS_MOUNT_BINARY,
                  {"file.sys", "mnt", "-r"},
                  "simfs-mount: unknown option '-r'\n" + kMountUsage},
        WrongLine{"MountNoOptionValue",
                  SIMFS_MOUNT_BINARY,
                  {"file.sys", "mnt", "-o"},
                  "simfs-mount: -o needs a value\n" + kMountUsage},
        WrongLine{"MountOnePlace",
                  SIMFS_MOUNT_BINARY,
                  {"file.sys"},
                  "simfs-mount: expects IMAGE and MOUNTPOINT\n" + kMountUsage},
        WrongLine{"LabUnknown",
                  SIMFS_LAB_BINARY,
                  {"crash", "touch /a 1", "--force"},
                  "simfs-lab: crash: unknown option '--force'\n" + kLabUsage},
        WrongLine{"LabNoSubCommand", SIMFS_LAB_BINARY, {}, "simfs-lab: which exercise?\n" + kLabUsage}),
    [](const ::testing::TestParamInfo<WrongLine> &info) { return std::string(info.param.what); });

// A port another program listens on: the view names the cause and the way out.
TEST(WrongCommandLine, AViewOnAPortInUseSaysSo) {
    TempDir dir;
    ASSERT_EQ(run_simfs("exit\n").status, 0);
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const ProgramRun run = run_as_typed(SIMFS_VIEW_BINARY, {"--port", port});
    ::close(held);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "simfs-view: cannot listen on 127.0.0.1:" + port + ": address already in use; try --port 0\n");
}

}  // namespace

}  // namespace simfs
