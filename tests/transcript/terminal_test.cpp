// The prompt at a real terminal: line editing, history, completion against the
// live volume, Ctrl-C and Ctrl-D, driven through tmux as a person would type.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/transcript.h"

namespace simfs {

namespace {

const std::string kPrompt = "/ > ";

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Types a line and waits until its command has run and the program shows the
// prompt of `next_dir` once more.
void run_line(Terminal &term, const std::string &line, const std::string &next_dir = "/") {
    const std::string next_prompt = prompt(next_dir);
    const size_t before = count_of(term.raw_output(), next_prompt);
    term.type(line);
    term.keys({"Enter"});
    for (int i = 0; i < 500 && count_of(term.raw_output(), next_prompt) == before; ++i) usleep(20000);
    ASSERT_GT(count_of(term.raw_output(), next_prompt), before) << "after " << line;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The screen, for the message of a failed check.
std::string shown(Terminal &term) {
    std::string text = "the screen shows:\n";
    for (const std::string &line : term.screen()) text += line + "\n";
    return text;
}

// The words between the last two prompts: what a double Tab listed.
std::set<std::string> words_listed(Terminal &term) {
    const std::vector<std::string> lines = term.screen();
    size_t start = lines.size() - 1;
    while (start > 0 && lines[start - 1].rfind("/ > ", 0) != 0) --start;
    std::set<std::string> words;
    for (size_t i = start; i + 1 < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        for (std::string word; row >> word;) words.insert(word);
    }
    return words;
}

// Waits until a double Tab has listed exactly `words` and shown the line
// being edited again below them.
bool lists(Terminal &term, const std::set<std::string> &words, const std::string &line) {
    for (int i = 0; i < 500; ++i) {
        if (term.last_line() == line && words_listed(term) == words) return true;
        usleep(20000);
    }
    return false;
}

TEST(Terminal, PromptKeepsItsBytesAndTheCursorCountsOnlyWhatIsVisible) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    const std::string raw = term.raw_output();
    EXPECT_NE(raw.find(prompt("/")), std::string::npos);
    EXPECT_EQ(raw.find('\001'), std::string::npos);
    EXPECT_EQ(raw.find('\002'), std::string::npos);
    ASSERT_TRUE(term.wait_for_cursor(4));
    const int row = term.cursor_y();

    // 100 letters after the 4 columns of "/ > " wrap once in 80 columns.
    term.type(std::string(100, 'x'));
    EXPECT_TRUE(term.wait_for_cursor(24, row + 1)) << term.cursor_x() << "," << term.cursor_y();
    term.keys({"C-a"});
    EXPECT_TRUE(term.wait_for_cursor(4, row)) << term.cursor_x() << "," << term.cursor_y();
}

TEST(Terminal, UpAndDownRecallTheSessionsCommands) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    run_line(term, "touch a 2");
    run_line(term, "ls");
    run_line(term, "ls");  // remembered once
    term.keys({"Up"});
    ASSERT_TRUE(term.wait_for_line("/ > ls"));
    term.keys({"Up"});
    ASSERT_TRUE(term.wait_for_line("/ > touch a 2"));
    term.keys({"Down"});
    ASSERT_TRUE(term.wait_for_line("/ > ls"));
    term.keys({"Up", "Enter"});
    EXPECT_TRUE(term.wait_for_line("touch: cannot touch '/a': File exists"));
}

TEST(Terminal, TabCompletesCommandsAndPathsOfTheVolume) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    run_line(term, "touch report 2");
    run_line(term, "mkdir docs/inner");
    run_line(term, "touch docs/notes 1");

    struct Case {
        std::string typed, completed;  // a completed file or command ends in a space
    };
    const Case cases[] = {
        {"stat rep", "stat report "},            // a file in the working directory
        {"cd do", "cd docs/"},                   // a directory there
        {"stat docs/inn", "stat docs/inner/"},   // under a relative path
        {"stat /docs/no", "stat /docs/notes "},  // under an absolute path
        {"stat docs/../rep", "stat docs/../report "},
        {"mkd", "mkdir "},  // the command word
        {"createF", "createFile "},
        {"cat file", "cat file"},  // the host's file.sys is no name of the volume
        {"stat nothing", "stat nothing"},
    };
    for (const Case &c : cases) {
        term.type(c.typed);
        term.keys({"Tab"});
        EXPECT_TRUE(term.wait_for_line(kPrompt + c.completed)) << c.typed;
        EXPECT_TRUE(term.wait_for_cursor(static_cast<int>(kPrompt.size() + c.completed.size()))) << c.typed;
        term.keys({"C-u"});
        ASSERT_TRUE(term.wait_for_line("/ >"));
    }

    // Completed lines run, and completion follows the working directory.
    term.type("cd do");
    term.keys({"Tab"});
    term.type("in");
    term.keys({"Tab"});
    ASSERT_TRUE(term.wait_for_line("/ > cd docs/inner/"));
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for_line("/docs/inner > "));
    term.type("stat ../no");
    term.keys({"Tab"});
    ASSERT_TRUE(term.wait_for_line("/docs/inner > stat ../notes"));
    term.keys({"Enter"});
    EXPECT_TRUE(term.wait_for_line("File: /docs/notes"));
}

TEST(Terminal, DoubleTabListsTheCandidates) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    run_line(term, "mkdir docs/inner");
    run_line(term, "touch docs/notes 1");

    term.type("stat /docs/");
    term.keys({"Tab", "Tab"});
    EXPECT_TRUE(lists(term, {"inner/", "notes"}, "/ > stat /docs/")) << shown(term);
    term.keys({"C-u"});

    // Many candidates fill several rows.
    term.type("c");
    term.keys({"Tab", "Tab"});
    EXPECT_TRUE(lists(term, {"cat", "cd", "changeDir", "clear", "cmd", "cp", "createDir", "createFile"}, "/ > c"))
        << shown(term);
}

TEST(Terminal, EditingInTheMiddleOfALine) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    term.type("tuch y 13");
    term.keys({"C-a", "Right"});
    term.type("o");
    term.keys({"C-e", "Left", "BSpace"});
    ASSERT_TRUE(term.wait_for_line("/ > touch y 3"));
    EXPECT_TRUE(term.wait_for_cursor(static_cast<int>(kPrompt.size() + std::string("touch y ").size())));
    term.keys({"Enter"});
    run_line(term, "stat y");
    EXPECT_TRUE(term.wait_for_line("File Size:              3.0K"));
}

TEST(Terminal, CtrlCAtThePromptLeavesAsWithoutLineEditing) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    run_line(term, "mkdir kept");
    term.type("ls ke");
    // Ctrl-C signals as soon as it is typed: the keys before it must have
    // been read first.
    ASSERT_TRUE(term.wait_for_line("/ > ls ke")) << shown(term);
    term.keys({"Left"});
    ASSERT_TRUE(term.wait_for_cursor(8)) << shown(term);
    term.keys({"C-c"});
    ASSERT_TRUE(term.wait_for_line("[status 0]")) << shown(term);
    const std::vector<std::string> lines = term.screen();
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> ending(lines.end() - 4, lines.end());
    EXPECT_EQ(ending,
              (std::vector<std::string>{"/ > ls ke^C", "SIGINT captured. Exiting gracefully.",
                                        "[Exit] File system metadata saved, exit successfully!", "[status 0]"}));
    EXPECT_EQ(read_file("file.sys").size(), 16777216u);
}

TEST(Terminal, CtrlDOnAnEmptyLineEndsAsTheEndOfInputAndNoFileIsWritten) {
    TempDir dir;
    Terminal term(Terminal::simfs());
    run_line(term, "touch a 1");
    term.keys({"C-d"});
    ASSERT_TRUE(term.wait_for_line("[status 0]"));
    const std::vector<std::string> lines = term.screen();
    const std::vector<std::string> ending(lines.end() - 3, lines.end());
    EXPECT_EQ(ending,
              (std::vector<std::string>{"/ >", "[Exit] File system metadata saved, exit successfully!", "[status 0]"}));
    // The history lives in memory only: nothing new in the directory or the home.
    const std::vector<std::string> files = names_in(".");
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
              (std::set<std::string>{"file.sys", "home", "terminal.raw", "tmux.socket"}));
    EXPECT_TRUE(names_in("home").empty());
}

// Typed at a terminal while the output goes to a file: the output is the same
// as from scripted input, with no trace of line editing in it.
TEST(Terminal, OutputToAFileIsAsFromScriptedInput) {
    std::string scripted;
    {
        TempDir other;
        scripted = masked(run_simfs("sum\nls\nexit\n").out);
    }
    TempDir dir;
    Terminal term(Terminal::simfs("> out.txt"), "");
    term.type("sum\n");
    term.type("ls\n");
    term.type("exit\n");
    ASSERT_TRUE(term.wait_for_line("[status 0]"));
    EXPECT_EQ(masked(read_file("out.txt")), scripted);
}

}  // namespace

}  // namespace simfs
