// simfs_lab: judging answers: states by their notation, commands by the state they leave.
#include "answers.h"

#include <sstream>

namespace simfs {

namespace lab {
namespace {

// An answer shorter than six characters compares unequal, so it is judged as a command. The word
// must stand at the very start, which answer_lines sees to by cutting leading blanks.
bool is_state(const std::string &answer) { return answer.compare(0, 6, "inodes") == 0; }

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

Verdict judge_state(const std::string &answer, const State &expected) {
    const std::string difference = first_difference(parse_state(answer), expected);
    return {difference.empty(), difference};
}

Verdict judge_command(const Exercise &exercise, size_t question, const std::string &answer) {
    std::string printed;
    const State made = state_after(exercise, question, answer, printed);
    // states[0] is the volume before the first command, so question q starts from states[q] and
    // should end at states[q + 1].
    const State &expected = exercise.states[question + 1];
    // Tested before the "changes nothing" case, so that a command is right where the exercise's
    // own step leaves the state as it was.
    if (made == expected) return {true, ""};
    const std::string quoted = "'" + answer + "'";
    if (made == exercise.states[question])
        return {false, quoted + " changes nothing" + (printed.empty() ? "" : ": " + first_line(printed))};
    return {false, "after " + quoted + ", " + first_difference(made, expected)};
}

}  // namespace

std::vector<std::string> answer_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Without this, a blank line ending in CRLF would hold a '\r' and count as an answer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        // A skipped line holds no question's place: the next answer moves up to it.
        if (first == std::string::npos || line[first] == '#') continue;
        lines.push_back(line.substr(first));
    }
    return lines;
}

std::vector<Verdict> judge(const Exercise &exercise, const std::vector<std::string> &answers) {
    const size_t questions = exercise.commands.size();
    std::vector<Verdict> verdicts;
    // Runs to the longer of the two lists: 3 questions and 5 answers give 5 verdicts. The first
    // two branches keep answers[q] and states[q + 1] from being read past their ends.
    for (size_t q = 0; q < questions || q < answers.size(); ++q) {
        if (q >= answers.size() || answers[q].find_first_not_of(" \t") == std::string::npos)
            verdicts.push_back({false, "no answer"});
        else if (q >= questions)
            verdicts.push_back({false, "the exercise has only " + std::to_string(questions) +
                                           (questions == 1 ? " question" : " questions")});
        else if (is_state(answers[q]))
            verdicts.push_back(judge_state(answers[q], exercise.states[q + 1]));
        else
            verdicts.push_back(judge_command(exercise, q, answers[q]));
    }
    return verdicts;
}

}  // namespace lab

}  // namespace simfs
