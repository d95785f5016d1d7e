/*
 * Runs a command line in a detached tmux server and lets a test type into it and read back the
 * screen. The constructor sets up the server; input, screen and cursor methods then run tmux
 * clients against its socket, and the wait methods poll until a match or the timeout. The raw byte
 * stream takes another way: tmux appends it to a file that raw_output() reads. Socket and files
 * have fixed names in the current directory, so two terminals alive at once need two directories.
 */
#include "support/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace simfs {

namespace {

std::string current_dir() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

std::string tmux_binary() {
    for (const char *candidate : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (access(candidate, X_OK) == 0) return candidate;
    throw std::runtime_error("tmux is not installed; run: sudo apt-get install -y tmux");
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
// and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string without_trailing_blanks(std::string line) {
    // For a line of blanks only, the search gives npos, and npos + 1 wraps to 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

template <typename Done>
bool poll_until(Done done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The condition is tried before the clock is read, so it runs at least once even with a
        // timeout of 0.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string Terminal::simfs(const std::string &arguments) {
    // Only the binary is quoted; the arguments are left for the shell to split.
    return quoted(SIMFS_BINARY) + " " + arguments + "; echo \"[status $?]\"";
}

Terminal::Terminal(const std::string &command, const std::string &prompt, int columns, int rows) {
    const std::string dir = current_dir();
    socket_ = dir + "/tmux.socket";
    raw_path_ = dir + "/terminal.raw";
    const std::string home = dir + "/home";
    const std::string go = dir + "/terminal.go";
    mkdir(home.c_str(), 0700);
    // The program waits for the go file, so that the copy of its output is in
    // place before its first byte.
    const std::string script = "while [ ! -e " + quoted(go) + " ]; do sleep 0.01; done; rm " + quoted(go) +
                               "; trap : INT; export HOME=" + quoted(home) + " INPUTRC=/dev/null; " + command +
                               "; exec sleep 3600";
    // An empty configuration keeps the user's tmux settings out. In the script, the INT trap lets
    // the shell survive a Ctrl-C and reach the commands after the program, and the final sleep
    // keeps the window open so that its last screen can still be read.
    tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-c", dir,
          "/bin/sh", "-c", script});
    tmux({"pipe-pane", "-o", "cat >> " + quoted(raw_path_)});
    std::ofstream{go};
    if (!prompt.empty() && !wait_for_line(prompt, 30000))
        throw std::runtime_error("no first prompt; the screen shows:\n" + read_file(raw_path_));
}

Terminal::~Terminal() { tmux({"kill-server"}); }

std::string Terminal::tmux(const std::vector<std::string> &args) {
    std::vector<std::string> all{"-S", socket_};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(tmux_binary(), all, "", 30).out;
}

void Terminal::type(const std::string &text) { tmux({"send-keys", "-l", text}); }

void Terminal::keys(const std::vector<std::string> &names) {
    std::vector<std::string> args{"send-keys"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

std::vector<std::string> Terminal::screen() {
    const std::string text = tmux({"capture-pane", "-p"});
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(without_trailing_blanks(text.substr(start, end - start)));
        // Steps over the line break; after the final one start equals the size, so no extra empty
        // line is added.
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string Terminal::last_line() {
    const std::vector<std::string> lines = screen();
    return lines.empty() ? "" : lines.back();
}

bool Terminal::wait_for_line(const std::string &line, int timeout_ms) {
    // screen() drops trailing blanks, so the wanted line must lose them too: the default prompt "/
    // > " is compared as "/ >".
    const std::string wanted = without_trailing_blanks(line);
    return poll_until(
        [&] {
            for (const std::string &shown : screen())
                if (shown == wanted) return true;
            return false;
        },
        timeout_ms);
}

bool Terminal::wait_for_text(const std::string &text, int timeout_ms) {
    // -J joins wrapped lines, so text broken at the right edge is found here, though
    // wait_for_line() would see two lines.
    return poll_until([&] { return tmux({"capture-pane", "-p", "-J"}).find(text) != std::string::npos; }, timeout_ms);
}

int Terminal::cursor_x() { return std::stoi(tmux({"display-message", "-p", "#{cursor_x}"})); }
int Terminal::cursor_y() { return std::stoi(tmux({"display-message", "-p", "#{cursor_y}"})); }

bool Terminal::wait_for_cursor(int x, int y, int timeout_ms) {
    // Columns and rows count from 0, and a negative y accepts any row.
    return poll_until([&] { return cursor_x() == x && (y < 0 || cursor_y() == y); }, timeout_ms);
}

std::string Terminal::raw_output() { return read_file(raw_path_); }

}  // namespace simfs
