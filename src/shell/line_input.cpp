// simfs_shell, reading the command lines: plain reads from a pipe or file, readline at a
// terminal.
//
// Readline runs through its callback interface, so that the wait for a key is
// the shell's own ppoll: Ctrl-C then ends the prompt exactly as it does without
// line editing, and a signal that lands before the wait is never lost.
// Readline catches no signals itself.
#include "shell/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "shell/discarded_output.h"
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

namespace shell {

volatile sig_atomic_t interrupted = 0;

namespace {

// --- Waiting for input.

volatile sig_atomic_t resized = 0;  // the terminal window changed size

void on_sigwinch(int) { resized = 1; }

enum class Wake { input, interrupt, resize };

// Waits until a read of standard input will not block, Ctrl-C came, or the
// window changed size. SIGINT is held back from the test of the flag until
// ppoll lets it through for the wait itself, so a signal that lands between
// the prompt and the read is not left pending until the user types a line.
Wake wait_for_input() {
    sigset_t hold, previous;
    sigemptyset(&hold);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&hold, number);
    sigprocmask(SIG_BLOCK, &hold, &previous);
    Wake wake = Wake::interrupt;
    while (!interrupted) {
        if (resized) {
            wake = Wake::resize;
            break;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int got = ppoll(&in, 1, nullptr, &previous);
        if (got > 0 || (got < 0 && errno != EINTR)) {  // readable, at its end, or an error read() will report
            wake = Wake::input;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return wake;
}

// --- Without a terminal: the bytes as they come. Nothing else reads
// standard input, so it is read a buffer at a time.

char buffer[4096];
size_t begin = 0, end = 0;  // the bytes read in and not yet taken

bool read_plain_line(std::string &line) {
    line.clear();
    for (;;) {
        if (begin < end) {
            const char *from = buffer + begin;
            const auto *line_end = static_cast<const char *>(std::memchr(from, '\n', end - begin));
            line.append(from, line_end != nullptr ? line_end : buffer + end);
            begin = line_end != nullptr ? static_cast<size_t>(line_end - buffer) + 1 : end;
            if (line_end != nullptr) return true;
        }
        if (wait_for_input() != Wake::input) return false;
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            begin = 0;
            end = static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR && !interrupted) continue;
        // A last line without its line break still counts; Ctrl-C drops it.
        return got == 0 && !line.empty() && !interrupted;
    }
}

// The prompt: bold, the working directory in cyan, " > " in green, then the
// colours reset. At a terminal, readline is told which bytes take no room on
// the screen by "\001" before and "\002" after them, so that it places the
// cursor and wraps long lines where the terminal does; it writes neither.
std::string prompt_text(const std::string &working_dir, const char *hide = "", const char *show = "") {
    std::string text;
    text.reserve(working_dir.size() + 32);
    text.append(hide).append("\033[1m\033[36m").append(show).append(working_dir);
    text.append(hide).append("\033[32m").append(show).append(" > ");
    text.append(hide).append("\033[0m").append(show);
    return text;
}

// --- At a terminal: readline.

FileSystem *volume = nullptr;  // set when lines are edited
std::vector<std::string> command_words;

void window_resized() {
    resized = 0;
    rl_resize_terminal();
}

// Readline's reads of a key. The outer loop calls readline only once input is
// waiting; this wait serves any further key readline reads within that call.
// Ctrl-C gives end of input there, which makes readline give up what it was
// doing, and the outer loop then leaves.
int read_key(FILE *) {
    for (;;) {
        switch (wait_for_input()) {
        case Wake::interrupt: return EOF;
        case Wake::resize: window_resized(); continue;
        case Wake::input: break;
        }
        unsigned char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1) return c;
        if (got < 0 && errno == EINTR) continue;
        return EOF;
    }
}

// The history: every line that holds a word, once when typed twice in a row.
// It lives in memory only.
void remember(const char *text) {
    if (std::string(text).find_first_not_of(" \t") == std::string::npos) return;
    const HIST_ENTRY *last = history_get(history_base + history_length - 1);
    if (last && std::strcmp(last->line, text) == 0) return;
    add_history(text);
}

struct Accepted {
    bool done = false;
    bool got_line = false;  // false: end of input
    std::string line;
};
Accepted accepted;

void on_line(char *text) {
    accepted.done = true;
    accepted.got_line = text != nullptr;
    if (text) {
        accepted.line = text;
        remember(text);
        std::free(text);
    }
    // The command runs with the terminal as the shell found it.
    rl_callback_handler_remove();
}

// Ctrl-C: the terminal shows "^C" after the whole line, as it does without
// line editing, and is given back before the exit lines.
void abandon_line() {
    rl_point = rl_end;
    rl_redisplay();
    rl_echo_signal_char(interrupted);
    rl_callback_handler_remove();
}

bool read_edited_line(const std::string &working_dir, std::string &line) {
    std::cout << std::flush;
    std::fflush(stdout);
    accepted = Accepted{};
    rl_callback_handler_install(prompt_text(working_dir, "\001", "\002").c_str(), on_line);
    while (!accepted.done) {
        const Wake wake = wait_for_input();
        if (wake == Wake::interrupt) {
            abandon_line();
            return false;
        }
        if (wake == Wake::resize)
            window_resized();
        else
            rl_callback_read_char();
    }
    line = accepted.line;
    return accepted.got_line && !interrupted;
}

// --- Completion.

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> command_candidates(const std::string &word) {
    std::vector<std::string> found;
    for (const std::string &name : command_words)
        if (starts_with(name, word)) found.push_back(name);
    return found;
}

// Names in the directory typed so far that begin as the last component does,
// with the typed directory in front and "/" after a directory. "." and ".."
// are offered only once the component begins with a dot.
std::vector<std::string> path_candidates(const std::string &word) {
    const size_t slash = word.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    const std::string prefix = word.substr(dir.size());
    std::vector<FileSystem::Listed> entries;
    {
        // Nothing may land in the middle of the line being edited: neither
        // trace lines nor "File open failed".
        trace::Mute mute;
        DiscardedOutput quiet;
        entries = volume->entries_of(dir);
    }
    std::vector<std::string> found;
    for (const FileSystem::Listed &entry : entries) {
        if (!starts_with(entry.name, prefix)) continue;
        if ((entry.name == "." || entry.name == "..") && prefix.empty()) continue;
        found.push_back(dir + entry.name + (entry.is_dir ? "/" : ""));
    }
    return found;
}

std::vector<std::string> candidates;
size_t next_candidate = 0;

char *next_match(const char *, int state) {
    if (state == 0) next_candidate = 0;
    if (next_candidate >= candidates.size()) return nullptr;
    return strdup(candidates[next_candidate++].c_str());
}

char **complete(const char *text, int start, int) {
    rl_attempted_completion_over = 1;  // never fall back to the host's own files
    const bool first_word = std::string(rl_line_buffer, start).find_first_not_of(" \t") == std::string::npos;
    candidates = first_word ? command_candidates(text) : path_candidates(text);
    // A directory completed whole takes no space after it, so its names can follow.
    if (candidates.size() == 1 && candidates[0].back() == '/') rl_completion_suppress_append = 1;
    return rl_completion_matches(text, next_match);
}

// "docs/inner/" -> "inner/", "/a/b" -> "b", "cat" -> "cat".
std::string last_component(const std::string &path) {
    if (path.size() < 2) return path;
    const size_t slash = path.find_last_of('/', path.size() - 2);  // a directory's own "/" is kept
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The list a double Tab shows: each candidate by its last component, as a
// UNIX shell lists file names.
void show_candidates(char **matches, int count, int) {
    std::vector<std::string> names;
    int longest = 0;
    for (int i = 1; i <= count; ++i) {
        names.push_back(last_component(matches[i]));
        longest = std::max(longest, static_cast<int>(names.back().size()));
    }
    std::vector<char *> list{matches[0]};
    for (std::string &name : names) list.push_back(name.data());
    list.push_back(nullptr);
    rl_crlf();
    rl_display_match_list(list.data(), count, longest);
    rl_forced_update_display();
}

}  // namespace

void start_line_editing(FileSystem &fs, std::vector<std::string> commands) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    volume = &fs;
    command_words = std::move(commands);

    rl_readline_name = "simfs";
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_getc_function = read_key;
    rl_attempted_completion_function = complete;
    rl_completion_display_matches_hook = show_candidates;
    rl_basic_word_break_characters = " \t";  // words are split at blanks only
    rl_initialize();
    // A pasted block of lines runs line by line, as it does without line editing.
    rl_variable_bind("enable-bracketed-paste", "off");
    using_history();

    // Listed in shell/clear_screen.cpp with every other handler of the shell.
    struct sigaction action {};
    action.sa_handler = on_sigwinch;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // only ppoll, which is never restarted, is to wake for it
    sigaction(SIGWINCH, &action, nullptr);
}

bool line_at_hand() { return !volume && std::memchr(buffer + begin, '\n', end - begin) != nullptr; }

namespace {

// The prompt of the working directory, made again only when that changes.
const std::string &plain_prompt(const std::string &working_dir) {
    static std::string prompt_dir, prompt;
    if (prompt.empty() || prompt_dir != working_dir) {
        prompt_dir = working_dir;
        prompt = prompt_text(working_dir);
    }
    return prompt;
}

}  // namespace

bool read_command_line(const std::string &working_dir, std::string &line) {
    if (volume) return read_edited_line(working_dir, line);
    // The prompt goes out with the next output, or at once when the next
    // line is not read in yet: then someone may be waiting to see it.
    std::cout << plain_prompt(working_dir);
    if (!line_at_hand()) std::cout << std::flush;
    return read_plain_line(line);
}

}  // namespace shell

}  // namespace simfs
