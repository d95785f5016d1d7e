// simfs_lab: the JSON forms of the exercises and of the crash lab, the same for
// simfs-lab --json and for the page of simfs-view.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "answers.h"
#include "crash_lab.h"
#include "exercise.h"

namespace simfs {

namespace lab {

using Json = nlohmann::ordered_json;

// {"seed": S, "states": [...], "commands": [...]}: every state, or only the
// first when states are asked for; the commands only when shown.
Json exercise_json(const Exercise &exercise, bool show_states, bool show_commands);

// {"seed": S, "ops": N, "answers": [{"n": 1, "right": true}, {"n": 2,
// "right": false, "why": "..."}], "right": R}
Json verdicts_json(const Exercise &exercise, const std::vector<Verdict> &verdicts);

// {"command": "...", "writes": [...], "points": [...]}; with ask, the
// points leave out what the checker finds without the journal.
Json crash_json(const CrashLab &lab, bool ask);

}  // namespace lab

}  // namespace simfs
