// Runs a program of the project with scripted standard input in the current
// directory and collects its standard output and exit status.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    std::string out;  // standard output, whole
    int status = -1;  // exit status; 128 + n when killed by signal n
};

// Environment: TERM is unset, so that "clear" writes nothing to standard output.
ProgramRun run_program(const std::string &binary, const std::vector<std::string> &args, const std::string &input,
                       int timeout_seconds = 120);

// Runs simfs in the current directory.
ProgramRun run_simfs(const std::string &input, const std::vector<std::string> &args = {});

// Standard output with the banner left out (everything before the first
// "[Init]" line) and every "YYYY-MM-DD HH:MM:SS" time stamp replaced by
// "<time>".
std::string masked(const std::string &out);
