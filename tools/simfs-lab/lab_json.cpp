// simfs_lab: the JSON forms of the exercises and of the crash lab.
#include "lab_json.h"

namespace simfs {

namespace lab {

// Turns exercises, verdicts and crash runs into JSON whose keys keep the order in which they are
// added here. The functions share no state and read only their arguments; the flags decide which
// answers are held back from the reader.
Json exercise_json(const Exercise &exercise, bool show_states, bool show_commands) {
    Json out{{"seed", exercise.seed}};
    std::vector<std::string> states;
    for (const State &state : exercise.states) states.push_back(state.text());
    if (!show_states) states.resize(1);
    out["states"] = states;
    if (show_commands) out["commands"] = exercise.commands;
    return out;
}

Json verdicts_json(const Exercise &exercise, const std::vector<Verdict> &verdicts) {
    Json answers = Json::array();
    int right = 0;
    for (size_t k = 0; k < verdicts.size(); ++k) {
        // Numbered from 1, so verdicts[0] becomes "n": 1; "why" is added only to a wrong answer.
        Json answer{{"n", k + 1}, {"right", verdicts[k].right}};
        if (!verdicts[k].right) answer["why"] = verdicts[k].why;
        answers.push_back(answer);
        right += verdicts[k].right ? 1 : 0;
    }
    return Json{{"seed", exercise.seed}, {"ops", exercise.commands.size()}, {"answers", answers}, {"right", right}};
}

Json crash_json(const CrashLab &lab, bool ask) {
    Json writes = Json::array(), points = Json::array();
    // Steps with write 0, those of the journal and the files, are left out.
    for (const CrashStep &step : lab.steps)
        if (step.write > 0)
            writes.push_back(
                {{"n", step.write}, {"what", step.what}, {"offset", step.offset}, {"length", step.length}});
    for (const CrashPoint &point : lab.points) {
        Json out{{"after_write", point.after_write}};
        // Without "on_disk", every write from 1 to after_write reached the disk.
        if (point.reordered) out["on_disk"] = point.on_disk;
        if (!ask) out["without_journal"] = {{"clean", point.clean_without_journal}, {"problems", point.problems}};
        out["with_journal"] = {{"clean", point.clean_with_journal}, {"state", point.state_with_journal}};
        points.push_back(out);
    }
    return Json{{"command", lab.command}, {"writes", writes}, {"points", points}};
}

}  // namespace lab

}  // namespace simfs
