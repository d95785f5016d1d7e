// simfs_shell: start-up, the prompt, the command table, "erase" and Ctrl-C.
#include "shell/shell.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "channel/story_channel.h"
#include "engine/story_recorder.h"
#include "shell/clear_screen.h"
#include "shell/discarded_output.h"
#include "shell/line_input.h"
#include "shell/words.h"
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

namespace shell {
namespace {

// --- Ctrl-C, SIGTERM and SIGHUP. The handler only records the signal; the
// program leaves through its exit path at the prompt, or once the command
// that runs has ended.

const int kLeavingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int number) { interrupted = number; }

// The child that becomes clear puts these back to their defaults first
// (shell/clear_screen.cpp lists every handler of the shell).
void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read at the prompt must be interrupted
    for (int number : kLeavingSignals) sigaction(number, &action, nullptr);
}

const char *signal_name(int number) {
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "SIGINT";
    }
}

void announce_signal() {
    std::cout << std::endl << signal_name(interrupted) << " captured. Exiting gracefully." << std::endl;
}

// --- The command table.

using Words = std::vector<std::string>;

enum class Next { read_on, exit };

struct Command {
    std::vector<std::string> names;
    int min_words;  // the command word included
    int max_words;  // -1: any number, extra words ignored
    Next (*action)(FileSystem &fs, const Words &words);
    void (*refuse)(const Words &words);  // wrong number of words
    // A command that changes the volume: on a damaged volume it is refused,
    // under its own name, instead of running.
    bool changes = false;
};

const char *const kImageName = "file.sys";

void usage_pair(const Words &words, const char *usage) { refuse(words[0] + ": invalid arguments\n" + usage); }

const char *const kTouchUsage = "Usage: touch [filename] [filesize_kb]";

const char *const kHelp[][2] = {
    {"\tl / ls", "\t\tList files in current directory"},
    {"\tcd [path]", "\t\tChange working directory"},
    {"\tsum", "\t\tShow filesystem summary"},
    {"\tcat [filename]", "\t\tShow file content"},
    {"\ttouch [filename] [filesize_kb]", "\t\tCreate a file"},
    {"\tmkdir [dirname1] [dirname2] ...", "\t\tCreate a directory"},
    {"\trm [-r] [filename1] [filename2] ...", "\t\tRemove a file or directory"},
    {"\tcp [-r] [src] [dst]", "\t\tCopy a file or directory"},
    {"\tln [src] [dst]", "\t\tCreate a hard link"},
    {"\tstat [filename]", "\t\tShow file INode info"},
    {"\tsum", "\t\tShow filesystem summary"},
    {"\tclear", "\t\tClear screen"},
    {"\terase", "\t\tErase filesystem"},
    {"\texit", "\t\tExit"},
};

// Splits the operands of "rm" and "cp" from their flag words.
Words operands(const Words &words, bool &recursive) {
    Words rest;
    recursive = false;
    for (size_t i = 1; i < words.size(); ++i) {
        if (is_flag_word(words[i]))
            recursive = true;
        else
            rest.push_back(words[i]);
    }
    return rest;
}

// The fresh volume's trace goes nowhere, as does everything else erase does
// until its one line.
void erase_volume(FileSystem &fs) {
    bool erased;
    {
        DiscardedOutput quiet;
        erased = fs.erase();
    }
    if (erased) std::cout << "[Erase] Filesystem erased" << std::endl;
}

const std::vector<Command> &commands() {
    // clang-format off
    static const std::vector<Command> table = {
        {{"l", "ls", "dir"}, 1, -1,
         [](FileSystem &fs, const Words &) { show_listing(fs, ""); return Next::read_on; }, nullptr},
        {{"cd", "changeDir"}, 2, 2,
         [](FileSystem &fs, const Words &w) { tell(Verb::cd, fs.change_dir(w[1])); return Next::read_on; },
         [](const Words &w) {
             if (w.size() >= 3) refuse("cd: too many arguments");
         }},
        {{"sum"}, 1, -1,
         [](FileSystem &fs, const Words &) { show_summary(fs); return Next::read_on; }, nullptr},
        {{"cat"}, 2, 2,
         [](FileSystem &fs, const Words &w) { show_file(fs, w[1]); return Next::read_on; },
         [](const Words &) { refuse("cat: invalid arguments\nUsage: cat [filename]"); }},
        {{"touch", "createFile"}, 3, 3,
         [](FileSystem &fs, const Words &w) {
             try {
                 unsigned short size;
                 if (!parse_size(w[2], size)) throw std::invalid_argument("filesize");
                 tell(Verb::touch, fs.create_file(w[1], size));
             } catch (const std::exception &) {
                 refuse(w[0] + ": invalid filesize\n" + kTouchUsage);
             }
             return Next::read_on;
         },
         [](const Words &w) { usage_pair(w, kTouchUsage); }, true},
        {{"mkdir", "createDir"}, 2, -1,
         [](FileSystem &fs, const Words &w) {
             for (size_t i = 1; i < w.size(); ++i) tell(Verb::mkdir, fs.create_dir(w[i], true));
             return Next::read_on;
         },
         [](const Words &w) { usage_pair(w, "Usage: mkdir [dirname1] [dirname2] ..."); }, true},
        {{"rm"}, 2, -1,
         [](FileSystem &fs, const Words &w) {
             bool recursive;
             for (const std::string &name : operands(w, recursive)) tell(Verb::rm, fs.remove(name, recursive));
             return Next::read_on;
         },
         [](const Words &w) { usage_pair(w, "Usage: rm [-r] [filename1] [filename2] ..."); }, true},
        {{"cp"}, 3, -1,
         [](FileSystem &fs, const Words &w) {
             bool recursive;
             const Words rest = operands(w, recursive);
             if (rest.size() < 2)
                 usage_pair(w, "Usage: cp [-r] [src] [dst]");
             else
                 tell(Verb::cp, fs.copy(rest[0], rest[1], recursive));
             return Next::read_on;
         },
         [](const Words &w) { usage_pair(w, "Usage: cp [-r] [src] [dst]"); }, true},
        {{"ln"}, 3, 3,
         [](FileSystem &fs, const Words &w) { tell(Verb::ln, fs.hard_link(w[1], w[2])); return Next::read_on; },
         [](const Words &w) { usage_pair(w, "Usage: ln [src] [dst]"); }, true},
        {{"stat"}, 2, 2,
         [](FileSystem &fs, const Words &w) { show_stat(fs, w[1]); return Next::read_on; },
         [](const Words &w) { usage_pair(w, "Usage: stat [filename]"); }},
        {{"bitmap", "bm"}, 1, -1,
         [](FileSystem &fs, const Words &) { fs._show_bitmap(); return Next::read_on; }, nullptr},
        {{"cmd"}, 1, -1,
         [](FileSystem &, const Words &) {
             std::cout << "Available commands:" << std::endl;
             for (const auto &row : kHelp) std::cout << row[0] << std::endl << row[1] << std::endl;
             return Next::read_on;
         },
         nullptr},
        {{"clear"}, 1, -1,
         [](FileSystem &, const Words &) {
             clear_screen();
             return Next::read_on;
         },
         nullptr},
        {{"erase"}, 1, -1, [](FileSystem &fs, const Words &) { erase_volume(fs); return Next::read_on; }, nullptr},
        {{"exit"}, 1, -1, [](FileSystem &, const Words &) { return Next::exit; }, nullptr},
    };
    // clang-format on
    return table;
}

// Every word that names a command, aliases included, for completion.
std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const Command &command : commands()) names.insert(names.end(), command.names.begin(), command.names.end());
    return names;
}

Next dispatch(FileSystem &fs, const Words &words) {
    for (const Command &command : commands()) {
        bool named = false;
        for (const std::string &name : command.names) named = named || name == words[0];
        if (!named) continue;
        const int n = static_cast<int>(words.size());
        if (n < command.min_words || (command.max_words >= 0 && n > command.max_words)) {
            command.refuse(words);
            return Next::read_on;
        }
        if (!fs.writable() && command.changes) {
            refuse(command.names[0] + ": the volume is damaged and read-only: run simfs-check -y " + kImageName);
            return Next::read_on;
        }
        return command.action(fs, words);
    }
    refuse("command not found: " + words[0] + "\nType 'cmd' to see all available commands");
    return Next::read_on;
}

// --- The story of each line, for a view that watches the image.

story_channel::Teller &teller() {
    static story_channel::Teller one;
    return one;
}

// Records the story of one line while a view watches the image, and tells it
// as the line ends. A line with no words tells none.
class Telling {
public:
    Telling(FileSystem &fs, const std::string &line) : fs_(fs) {
        if (!teller().watched(fs.image_device(), fs.image_inode())) return;
        recorder_.begin(line, story::Source::shell);
        fs_.record(&recorder_);
        recording_ = true;
    }
    ~Telling() {
        if (recording_) fs_.record(nullptr);
    }
    Telling(const Telling &) = delete;
    Telling &operator=(const Telling &) = delete;

    // failure: the line that said the command was not done; "" when it was.
    void tell(const std::string &failure) {
        if (!recording_) return;
        fs_.record(nullptr);
        recording_ = false;
        const story::Result result = !failure.empty()         ? story::Result::failed
                                     : heard_.lines().empty() ? story::Result::done
                                                              : story::Result::refused;
        teller().tell(recorder_.finish(result, failure.empty() ? heard_.lines() : failure));
    }

private:
    FileSystem &fs_;
    StoryRecorder recorder_;
    RefusalsHeard heard_;
    bool recording_ = false;
};

void print_banner() {
    std::cout << "\n\n"
              << "  ███████╗██╗███╗   ███╗███████╗███████╗\n"
              << "  ██╔════╝██║████╗ ████║██╔════╝██╔════╝\n"
              << "  ███████╗██║██╔████╔██║█████╗  ███████╗\n"
              << "  ╚════██║██║██║╚██╔╝██║██╔══╝  ╚════██║\n"
              << "  ███████║██║██║ ╚═╝ ██║██║     ███████║\n"
              << "  ╚══════╝╚═╝╚═╝     ╚═╝╚═╝     ╚══════╝\n"
              << "  a simulated inode file system" << std::endl;
}

// The shell's notices, and its start: the screen is cleared once the image is
// ours, so that a second shell on an image in use says so on the screen as
// the user left it.
class StartingShell : public ShellNotices {
public:
    explicit StartingShell(bool debug) : debug_(debug) {}
    void image_claimed() override {
        clear_screen();
        if (debug_) trace::enable();
        print_banner();
        std::cout << std::endl;
        // A standard output that is closed under us must not end a command
        // halfway: its writes fail instead, and the loop ends after the command.
        std::signal(SIGPIPE, SIG_IGN);
    }

private:
    bool debug_;
};

}  // namespace

std::vector<std::string> split_command(const std::string &line) {
    std::vector<std::string> words;
    words.reserve(4);  // most commands have up to four words
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string trim_spaces(const std::string &line) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

bool parse_size(const std::string &word, unsigned short &size) {
    int value;
    try {
        value = std::stoi(word);  // leading blanks and a sign allowed; stops at the first non-digit
    } catch (const std::exception &) {
        return false;
    }
    const auto low = static_cast<unsigned short>(value);
    if (low & 0x8000) return false;
    size = low;
    return true;
}

bool is_flag_word(const std::string &word) {
    return !word.empty() && word[0] == '-' && word.find('r') != std::string::npos;
}

int run(int argc, char **argv) {
    const bool debug = argc > 1 && (std::string(argv[1]) == "debug" || std::string(argv[1]) == "d");
    FileSystem *volume = nullptr;
    try {
        static StartingShell notices(debug);
        static FileSystem fs(kImageName, FileSystem::Access::writer, &notices);
        volume = &fs;
    } catch (const VolumeRefused &e) {
        std::cout << refusal_words(e) << std::endl;
        return 1;
    }
    FileSystem &fs = *volume;
    install_signal_handlers();
    start_line_editing(fs, command_names());
    read_commands(fs);
    return fs.shut_down() ? 0 : 1;
}

void read_commands(FileSystem &fs) {
    std::string line;
    fs.run_in_batches(true);
    for (;;) {
        if (interrupted) return announce_signal();
        // Lines read in at once run as a batch; before a wait for the next
        // line, readers may look.
        if (!line_at_hand()) fs.idle();
        if (!read_command_line(fs.working_directory(), line)) {
            if (interrupted) return announce_signal();
            std::cout << std::endl;  // the end of input ends the prompt line, then leave as "exit" does
            return;
        }
        if (!execute_line(fs, line)) return;
        if (!std::cout.good()) return;  // nobody reads the output any more: as at the end of input
    }
}

bool execute_line(FileSystem &fs, const std::string &input) {
    const std::string line = trim_spaces(input);
    const Words words = split_command(line);
    Telling telling(fs, line);
    TRACE_STEP(Step::input, line, words, words.size(), words.empty() ? 1 : 0);
    if (words.empty()) return true;
    fs.begin_command();
    const Next next = dispatch(fs, words);
    std::string failure;
    if (!fs.end_command()) {
        failure = words[0] + ": not done: " + fs.command_failure();
        std::cout << failure << std::endl;
    }
    telling.tell(failure);
    return next == Next::read_on;
}

}  // namespace shell

}  // namespace simfs
