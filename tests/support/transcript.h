// Shorthands for writing the expected output of a whole simfs session.
//
// An expected transcript is written with two marks that expand() turns into
// the exact bytes the shell prints:
//   "⟦dir⟧"  the prompt shown while dir is the working directory
//   "⟪name⟫" a directory name as "ls" colours it (bold blue, then reset)
// Nothing the program prints contains these marks, so the expansion cannot
// hide a difference.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

inline std::string prompt(const std::string &dir) {
    return "\033[1m\033[36m" + dir + "\033[32m > \033[0m";
}

inline std::string expand(const std::string &text) {
    static const std::string open_prompt = "⟦", close_prompt = "⟧", open_dir = "⟪", close_dir = "⟫";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, open_prompt.size(), open_prompt) == 0) {
            const size_t start = i + open_prompt.size();
            const size_t end = text.find(close_prompt, start);
            out += prompt(text.substr(start, end - start));
            i = end + close_prompt.size();
        } else if (text.compare(i, open_dir.size(), open_dir) == 0) {
            const size_t start = i + open_dir.size();
            const size_t end = text.find(close_dir, start);
            out += "\033[1m\033[34m" + text.substr(start, end - start) + "\033[0m";
            i = end + close_dir.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The start lines of a first run in an empty directory, and of a later run.
inline const std::string kCreated =
    "[Init] File system does not exist, creating ...\n"
    "[Init] File system created successfully!\n";
inline const std::string kLoaded =
    "[Init] File system already exists, loading ...\n"
    "[Init] File system loaded successfully!\n";
inline const std::string kExitLine = "[Exit] File system metadata saved, exit successfully!\n";

// Runs one session in the current directory and returns its masked output;
// the exit status must be 0.
struct Session {
    std::string out;
    int status;
};

inline Session session(const std::string &input, const std::vector<std::string> &args = {}) {
    ProgramRun run = run_simfs(input, args);
    return {masked(run.out), run.status};
}
