// simfs tells the story of each line it runs to a view that watches its
// image: the line as typed, how it ended, and its steps, which are the trace
// that `d` prints, step for step. Its output stays the same byte for byte,
// watched or not, traced or not.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "channel/story_channel.h"
#include "support/image_bytes.h"
#include "support/transcript.h"

namespace simfs {

namespace {

const std::vector<std::string> kLines = {
    "mkdir /d", "touch /d/f 2", "", "ln /d/f /g", "cd /d", "rm f", "touch /x/y 1", "foo", "cp -r /d /e", "exit",
};

std::string script() {
    std::string all;
    for (const std::string &line : kLines) all += line + "\n";
    return all;
}

std::vector<story::Story> every_story(story_channel::Inbox &inbox) {
    std::vector<story::Story> all;
    // The writer has ended: whatever it told is queued already.
    for (std::vector<story::Story> got; !(got = inbox.receive(100)).empty();)
        all.insert(all.end(), got.begin(), got.end());
    return all;
}

// The output of a traced run, made from its stories: each line's prompt,
// its steps and what it said; an empty line, which tells no story, is its echo.
std::string trace_of(const std::vector<story::Story> &stories) {
    std::string out = kLoaded + "[初始化工作目录] 当前工作目录为 /（INode ID 为 0）\n";
    size_t next = 0;
    std::string dir = "/";
    for (const std::string &line : kLines) {
        out += prompt(dir);
        if (line.empty()) {
            out += "用户输入：，分割结果：[]，长度：0，为空：1\n";
            continue;
        }
        if (next == stories.size()) break;
        for (const story::Step &step : stories[next].steps) out += step.original;
        out += stories[next++].said;
        if (line == "cd /d") dir = "/d";
    }
    return masked(out + kExitLine);
}

TEST(TranscriptStories, EachLineIsToldAndTheOutputIsTheSameWatchedOrNot) {
    TempDir dir;
    run_simfs("exit\n");
    const std::string image = read_file("file.sys");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"d"}}) {
        SCOPED_TRACE(args.empty() ? "untraced" : "traced");
        image_bytes::write_file("file.sys", image);
        const ProgramRun alone = run_simfs(script(), args);
        image_bytes::write_file("file.sys", image);  // the same file, so the same address
        story_channel::Inbox inbox;
        std::string why;
        ASSERT_TRUE(inbox.open("file.sys", why)) << why;
        const ProgramRun watched = run_simfs(script(), args);
        EXPECT_EQ(watched.status, 0);
        EXPECT_EQ(masked(watched.out), masked(alone.out));

        const std::vector<story::Story> stories = every_story(inbox);
        std::vector<std::string> commands, results;
        for (const story::Story &s : stories) {
            commands.push_back(s.command);
            results.push_back(story::name_of(s.result));
            EXPECT_EQ(s.source, story::Source::shell);
            EXPECT_LE(s.started_ns, s.ended_ns);
            ASSERT_FALSE(s.steps.empty());
            EXPECT_EQ(s.steps[0].name, "input");
        }
        EXPECT_EQ(commands, (std::vector<std::string>{"mkdir /d", "touch /d/f 2", "ln /d/f /g", "cd /d", "rm f",
                                                      "touch /x/y 1", "foo", "cp -r /d /e", "exit"}));
        EXPECT_EQ(results, (std::vector<std::string>{"done", "done", "done", "done", "done", "refused", "refused",
                                                     "done", "done"}));
        ASSERT_EQ(stories.size(), 9u);
        EXPECT_EQ(stories[5].said, "touch: cannot touch '/x/y': No such file or directory\n");
        EXPECT_EQ(stories[6].said, "command not found: foo\nType 'cmd' to see all available commands\n");
        if (!args.empty()) {
            EXPECT_EQ(masked(watched.out), trace_of(stories));
        }
    }
}

// simfs-stories, in another terminal, prints what each line did, in English.
TEST(TranscriptStories, SimfsStoriesPrintsEachLineInEnglish) {
    TempDir dir;
    run_simfs("exit\n");
    Child listener(SIMFS_STORIES_BINARY, {"file.sys", "--english"});
    ASSERT_TRUE(listener.wait_for("(Ctrl-C stops)\n"));
    run_simfs("touch /f 1\nln /f /f\nexit\n");
    ASSERT_TRUE(listener.wait_for("[shell] exit: done", 1, 10));
    listener.signal(SIGTERM);
    const std::string out = masked(listener.finish().out);
    EXPECT_NE(out.find("[shell] touch /f 1: done, 41 steps, 9 reads, 14 writes and copies\n"
                       "input: touch /f 1, split into [touch, /f, 1], count 3, empty 0 (1: yes, 0: no)\n"
                       "[获取绝对路径] the path to make absolute, as typed: /f\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[可用块申请] took block 1, the lowest free one\n"), std::string::npos);
    EXPECT_NE(out.find("[shell] ln /f /f: refused, "), std::string::npos);
    EXPECT_NE(out.find("ln: cannot create link '/f': File exists\n[shell] exit: done"), std::string::npos);
}

}  // namespace

}  // namespace simfs
