// simfs_lab: a student's answers to an exercise, judged: one per line, either a command
// (what made the change from the state before) or a state (what the command
// leaves). A command is right when, run on the volume as it was before, it
// leaves exactly the exercise's state: "mkdir a" answers "mkdir /a". A state
// is right when it reads as the exercise's state (state_notation.h).
#pragma once

#include <string>
#include <vector>

#include "exercise.h"

namespace simfs {

namespace lab {

struct Verdict {
    bool right = false;
    std::string why;  // for a wrong answer, what differs
};

// The answer lines of a file: blank lines and lines beginning with '#' are
// left out, and a line break's carriage return is dropped.
std::vector<std::string> answer_lines(const std::string &text);

// One verdict per question of the exercise, then one for each answer beyond
// its last question. A blank answer is no answer.
std::vector<Verdict> judge(const Exercise &exercise, const std::vector<std::string> &answers);

}  // namespace lab

}  // namespace simfs
