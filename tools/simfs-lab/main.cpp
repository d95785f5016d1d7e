// simfs-lab: exercises on a simfs volume for a course on file systems.
//
//   simfs-lab state [IMAGE]                  the state of an image (default file.sys)
//   simfs-lab what-happened --seed S --ops N which command made each change?
//   simfs-lab predict --seed S --ops N       what state does each command leave?
//   simfs-lab check --seed S --ops N ANSWERS judges a student's answers
//
// Exercises run on a fresh volume of their own in a temporary directory,
// through the engine and the command table of simfs. Every sub-command takes
// --json. Exit status: 0 done (check: every answer right), 1 check: an answer
// is wrong, 2 a wrong command line, or an image that cannot be read or a
// volume that cannot be made.
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answers.h"
#include "exercise.h"
#include "state_notation.h"

namespace {

using Json = nlohmann::ordered_json;

const int kDefaultOps = 6;

const char *const kUsage =
    "usage: simfs-lab state [IMAGE] [--json]\n"
    "       simfs-lab what-happened [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab predict [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab check --seed S [--ops N] [--json] ANSWERS";

const char *const kHelp =
    "Exercises on a simfs volume.\n"
    "  state          prints the state of IMAGE (default file.sys)\n"
    "  what-happened  runs N random commands on a fresh volume and prints the state\n"
    "                 before and after each: which command made each change?\n"
    "  predict        prints the commands: what state does each one leave?\n"
    "  check          judges ANSWERS (a file, or - for standard input): one command\n"
    "                 or one state per line, for the exercise of the same seed and N\n"
    "  --seed S       the exercise (0 to 4294967295; without it, a new one, whose seed is printed)\n"
    "  --ops N        its number of commands (1 to 100, default 6)\n"
    "  --answers      prints the answers too\n"
    "  --json         prints JSON\n"
    "The state, for example\n"
    "  inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1 | b1: . 1, .. 0, f 2\n"
    "gives the inodes and blocks set in the bitmaps, then each inode as ID:TYPE/SIZE/LINKS[BLOCKS]\n"
    "(bN a data or entry block, bN-M a run of them, iN an address block before the addresses\n"
    "it holds, iiN the double-indirect block), then each entry block's slots, up to its last\n"
    "used one: NAME ID, or - for a free slot.\n"
    "Exit status: 0 done (check: every answer right), 1 an answer is wrong, 2 an error.";

int usage_error(const std::string &message) {
    std::cout << "simfs-lab: " << message << std::endl << kUsage << std::endl;
    return 2;
}

int failure(const std::string &message) {
    std::cout << "simfs-lab: " << message << std::endl;
    return 2;
}

// A sub-command's command line: the options given, with their values, and the operands.
struct Options {
    std::map<std::string, std::string> given;
    std::vector<std::string> operands;

    bool has(const std::string &name) const { return given.count(name) != 0; }
};

// The options sub-commands take; those that take a value say so.
const std::map<std::string, bool> kOptionTakesValue = {
    {"--seed", true}, {"--ops", true}, {"--answers", false}, {"--json", false},
};

// A decimal number from first to last; false when the text is not one.
bool parse_number(const std::string &text, unsigned long long last, unsigned long long &value) {
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= last;
}

struct ExerciseArgs {
    uint32_t seed;
    int ops;
};

// The seed and the number of commands; a new seed when there is none and
// one may be made. Returns -1 when they are good, else the exit status.
int exercise_args(const Options &options, bool seed_needed, ExerciseArgs &args) {
    unsigned long long value = 0;
    if (options.has("--seed")) {
        if (!parse_number(options.given.at("--seed"), 4294967295ull, value))
            return usage_error("not a seed: '" + options.given.at("--seed") + "'");
        args.seed = static_cast<uint32_t>(value);
    } else if (seed_needed) {
        return usage_error("check needs the --seed of the exercise");
    } else {
        args.seed = std::random_device()();
    }
    args.ops = kDefaultOps;
    if (options.has("--ops")) {
        if (!parse_number(options.given.at("--ops"), lab::kMaxOps, value) || value == 0)
            return usage_error("not a number of commands from 1 to " + std::to_string(lab::kMaxOps) + ": '" +
                               options.given.at("--ops") + "'");
        args.ops = static_cast<int>(value);
    }
    return -1;
}

std::vector<std::string> texts(const std::vector<lab::State> &states) {
    std::vector<std::string> out;
    for (const lab::State &state : states) out.push_back(state.text());
    return out;
}

// --- the sub-commands

int run_state(const Options &options) {
    const std::string image = options.operands.empty() ? "file.sys" : options.operands[0];
    std::string bytes, error;
    if (!lab::read_image_file(image, bytes, error)) return failure(error);
    const std::string state = lab::state_of_image(bytes).text();
    if (options.has("--json"))
        std::cout << Json{{"state", state}}.dump() << std::endl;
    else
        std::cout << state << std::endl;
    return 0;
}

enum class Asked { commands, states };

// what-happened asks for the commands, predict for the states; with
// --answers both print everything.
int print_exercise(const Options &options, Asked asked) {
    ExerciseArgs args{};
    if (const int status = exercise_args(options, false, args); status >= 0) return status;
    const lab::Exercise exercise = lab::make_exercise(args.seed, args.ops);
    const bool answers = options.has("--answers");
    const bool show_commands = answers || asked == Asked::states;
    const bool show_states = answers || asked == Asked::commands;

    if (options.has("--json")) {
        Json out{{"seed", exercise.seed}};
        std::vector<std::string> states = texts(exercise.states);
        if (!show_states) states.resize(1);
        out["states"] = states;
        if (show_commands) out["commands"] = exercise.commands;
        std::cout << out.dump() << std::endl;
        return 0;
    }

    const std::string seed = std::to_string(exercise.seed), ops = std::to_string(args.ops);
    const std::string check = "simfs-lab check --seed " + seed + " --ops " + ops + " ANSWERS";
    const std::string commands = "Seed " + seed + ": " + ops + (args.ops == 1 ? " command" : " commands");
    if (answers) {
        std::cout << commands << " on a fresh volume, with the answers." << std::endl;
    } else if (asked == Asked::commands) {
        std::cout << commands << " on a fresh volume. Which command made each change?" << std::endl
                  << "Write one command per line, then: " << check << std::endl;
    } else {
        std::cout << commands << " on a fresh volume. What state does each one leave?" << std::endl
                  << "Write one state per line, then: " << check << std::endl;
    }
    std::cout << std::endl << "state 0: " << exercise.states[0].text() << std::endl;
    for (size_t k = 0; k < exercise.commands.size(); ++k) {
        std::cout << "command " << k + 1 << ": " << (show_commands ? exercise.commands[k] : "?") << std::endl
                  << "state " << k + 1 << ": " << (show_states ? exercise.states[k + 1].text() : "?") << std::endl;
    }
    return 0;
}

int run_what_happened(const Options &options) { return print_exercise(options, Asked::commands); }
int run_predict(const Options &options) { return print_exercise(options, Asked::states); }

bool read_answers(const std::string &name, std::string &text) {
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

int run_check(const Options &options) {
    ExerciseArgs args{};
    if (const int status = exercise_args(options, true, args); status >= 0) return status;
    if (options.operands.empty()) return usage_error("check needs a file of ANSWERS");
    std::string text;
    if (!read_answers(options.operands[0], text)) return failure("cannot read " + options.operands[0]);
    const lab::Exercise exercise = lab::make_exercise(args.seed, args.ops);
    const std::vector<lab::Verdict> verdicts = lab::judge(exercise, lab::answer_lines(text));

    int right = 0;
    for (const lab::Verdict &verdict : verdicts) right += verdict.right ? 1 : 0;
    if (options.has("--json")) {
        Json answers = Json::array();
        for (size_t k = 0; k < verdicts.size(); ++k) {
            Json answer{{"n", k + 1}, {"right", verdicts[k].right}};
            if (!verdicts[k].right) answer["why"] = verdicts[k].why;
            answers.push_back(answer);
        }
        std::cout << Json{{"seed", exercise.seed}, {"ops", args.ops}, {"answers", answers}, {"right", right}}.dump()
                  << std::endl;
    } else {
        for (size_t k = 0; k < verdicts.size(); ++k)
            std::cout << k + 1 << ": " << (verdicts[k].right ? "right" : "wrong: " + verdicts[k].why) << std::endl;
        std::cout << right << " of " << verdicts.size() << " right" << std::endl;
    }
    return right == static_cast<int>(verdicts.size()) ? 0 : 1;
}

// One row per sub-command: its name, the options it takes, how many operands.
struct SubCommand {
    const char *name;
    std::vector<std::string> options;
    size_t most_operands;
    int (*run)(const Options &);
};

const std::vector<SubCommand> kSubCommands = {
    {"state", {"--json"}, 1, run_state},
    {"what-happened", {"--seed", "--ops", "--answers", "--json"}, 0, run_what_happened},
    {"predict", {"--seed", "--ops", "--answers", "--json"}, 0, run_predict},
    {"check", {"--seed", "--ops", "--json"}, 1, run_check},
};

// Returns -1 when the command line is good, else the exit status.
int parse(const SubCommand &command, int argc, char **argv, Options &options) {
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            if (options.operands.size() == command.most_operands)
                return usage_error(std::string(command.name) + ": unexpected '" + arg + "'");
            options.operands.push_back(arg);
            continue;
        }
        bool taken = false;
        for (const std::string &name : command.options) taken = taken || name == arg;
        if (!taken) return usage_error(std::string(command.name) + ": unknown option '" + arg + "'");
        std::string value;
        if (kOptionTakesValue.at(arg)) {
            if (i + 1 == argc) return usage_error(arg + " needs a value");
            value = argv[++i];
        }
        options.given[arg] = value;
    }
    return -1;
}

}  // namespace

// -h or --help before a "--", anywhere on the line.
bool help_asked(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return false;
        if (arg == "-h" || arg == "--help") return true;
    }
    return false;
}

int main(int argc, char **argv) {
    if (help_asked(argc, argv)) {
        std::cout << kUsage << std::endl << kHelp << std::endl;
        return 0;
    }
    if (argc < 2) return usage_error("which exercise?");
    const std::string name = argv[1];
    for (const SubCommand &command : kSubCommands) {
        if (name != command.name) continue;
        Options options;
        if (const int status = parse(command, argc, argv, options); status >= 0) return status;
        try {
            return command.run(options);
        } catch (const std::runtime_error &e) {
            return failure(e.what());
        }
    }
    return usage_error("unknown sub-command '" + name + "'");
}
