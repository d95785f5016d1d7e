// simfs_lab: exercises: random commands on a small tree, run on a fresh volume, with the
// state before the first command and after each one. The same seed gives the
// same exercise on any machine and at any time: the commands come from a
// generator of fixed definition, and the states show nothing the clock sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state_notation.h"

namespace simfs {

namespace lab {

constexpr int kMaxOps = 100;

struct Exercise {
    uint32_t seed = 0;
    std::vector<std::string> commands;  // as typed at the prompt
    std::vector<State> states;          // the fresh volume's, then one after each command
};

// ops commands (1 to kMaxOps) from the seed: mkdir, touch of 0 to 4 KB (now and
// then 11, which takes a single-indirect block), ln, rm, rm -r, cp and cp -r,
// each of which succeeds and changes the state. Throws std::runtime_error when
// a volume cannot be made.
Exercise make_exercise(uint32_t seed, int ops);

// The state a line leaves after the first `done` commands of the exercise,
// on a fresh volume, and what the line printed.
State state_after(const Exercise &exercise, size_t done, const std::string &line, std::string &printed);

}  // namespace lab

}  // namespace simfs
