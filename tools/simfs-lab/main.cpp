// simfs-lab: exercises on a simfs volume for a course on file systems.
//
//   simfs-lab state [IMAGE]                  the state of an image (default file.sys)
//   simfs-lab what-happened --seed S --ops N which command made each change?
//   simfs-lab predict --seed S --ops N       what state does each one leave?
//   simfs-lab check --seed S --ops N ANSWERS judges a student's answers
//   simfs-lab crash "COMMAND"                its writes, and a power cut after each
//
// Exercises run on a volume of their own in a temporary directory, through
// the engine and the command table of simfs. Every sub-command takes --json.
// Exit status: see kAbout.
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
#include "cli/about.h"
#include "crash_lab.h"
#include "exercise.h"
#include "lab_json.h"
#include "state_notation.h"

namespace simfs {

namespace {

// The help text in kAbout spells this default out by hand, so a change here has to be made there
// as well.
const int kDefaultOps = 6;

// The numbers in these strings are typed, not computed from kDefaultOps or lab::kMaxOps, and the
// sample state is a fixed text too: it has to keep the form that State::text() writes.
const cli::About kAbout = {
    "simfs-lab",
    "usage: simfs-lab state [IMAGE] [--json]\n"
    "       simfs-lab what-happened [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab predict [--seed S] [--ops N] [--answers] [--json]\n"
    "       simfs-lab check --seed S [--ops N] [--json] ANSWERS\n"
    "       simfs-lab crash COMMAND [--on IMAGE] [--setup LINES] [--reorder] [--seed S]\n"
    "                       [--ask | --answers] [--json]",
    "Exercises on a simfs volume.\n"
    "  state          prints the state of IMAGE (default file.sys)\n"
    "  what-happened  runs N random commands on a fresh volume and prints the state\n"
    "                 before and after each: which command made each change?\n"
    "  predict        prints the commands: what state does each one leave?\n"
    "  check          judges ANSWERS (a file, or - for standard input): one command\n"
    "                 or one state per line, for the exercise of the same seed and N\n"
    "  crash          runs COMMAND (one line of simfs) as simfs runs it with SIMFS_SYNC=1\n"
    "                 and lists its writes to the image with the journal's steps; then,\n"
    "                 for a power cut after each write, what simfs-check finds with no\n"
    "                 journal, and the volume the next start of simfs gives with it\n"
    "  --seed S       the exercise (0 to 4294967295; without it, a new one, whose seed is\n"
    "                 printed); for crash, the sample of --reorder (default 0)\n"
    "  --ops N        its number of commands (1 to 100, default 6)\n"
    "  --answers      prints the answers too (crash: the checker's findings, as without --ask)\n"
    "  --on IMAGE     crash: starts from a copy of IMAGE (never written) instead of a fresh volume\n"
    "  --setup LINES  crash: commands run first, separated by ';', not listed\n"
    "  --reorder      crash: also a few of the orders in which the disk may take the writes\n"
    "  --ask          crash: hides the checker's findings, for the student to predict\n"
    "  --json         prints JSON\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "The state, for example\n"
    "  inodes 0-2 | blocks 0-3 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/1[b2-3] | b0: . 0, .. 0, a 1 | b1: . 1, .. 0, f 2\n"
    "gives the inodes and blocks set in the bitmaps, then each inode as ID:TYPE/SIZE/LINKS[BLOCKS]\n"
    "(bN a data or entry block, bN-M a run of them, iN an address block before the addresses\n"
    "it holds, iiN the double-indirect block), then each entry block's slots, up to its last\n"
    "used one: NAME ID, or - for a free slot.\n"
    "Exit status: 0 done (check: every answer right), 1 an answer is wrong, 2 a wrong command\n"
    "line, an image that cannot be read or a volume that cannot be made. See simfs-lab(1)."};

// What this returns becomes the exit status. The callers of exercise_args and parse test for
// status >= 0, so it must not be negative, or a bad command line would be run as a good one.
int usage_error(const std::string &message) { return cli::usage_error(kAbout, message, std::cout); }

// For a command line that is well formed but whose image, answers or volume cannot be had. The
// message goes to standard output, as usage_error's does.
int failure(const std::string &message) {
    std::cout << "simfs-lab: " << message << std::endl;
    return 2;
}

// A sub-command's command line: the options given, with their values, and the operands.
struct Options {
    // Keyed by the option with its dashes, as typed. An option without a value is stored with an
    // empty one, so ask has() whether it was given rather than looking at the value.
    std::map<std::string, std::string> given;
    std::vector<std::string> operands;

    bool has(const std::string &name) const { return given.count(name) != 0; }
};

// The options sub-commands take; those that take a value say so.
const std::map<std::string, bool> kOptionTakesValue = {
    {"--seed", true}, {"--ops", true},   {"--answers", false}, {"--json", false},
    {"--on", true},   {"--setup", true}, {"--reorder", false}, {"--ask", false},
};

// A decimal number from first to last; false when the text is not one.
bool parse_number(const std::string &text, unsigned long long last, unsigned long long &value) {
    // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, fits in
    // unsigned long long, so the loop below cannot overflow. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // For "42": 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Only the upper bound is tested; a caller that does not want 0 must refuse it itself. After a
    // false return value may hold part of a number and is not to be used.
    return value <= last;
}

// These two together name an exercise: run_check makes it again from them alone, with nothing
// saved in between.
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
        // A random seed would give an exercise other than the one the student answered, so there
        // is no default here.
        return usage_error("check needs the --seed of the exercise");
    } else {
        // The seed drawn here is known to nobody yet; print_exercise prints it, so that the same
        // exercise can be asked for again.
        args.seed = std::random_device()();
    }
    args.ops = kDefaultOps;
    if (options.has("--ops")) {
        // parse_number lets 0 through, hence the second test.
        if (!parse_number(options.given.at("--ops"), lab::kMaxOps, value) || value == 0)
            return usage_error("not a number of commands from 1 to " + std::to_string(lab::kMaxOps) + ": '" +
                               options.given.at("--ops") + "'");
        args.ops = static_cast<int>(value);
    }
    return -1;
}

// --- the sub-commands

int run_state(const Options &options) {
    // parse has already refused a second operand, so there is one or none. The default name is
    // looked up in the current directory.
    const std::string image = options.operands.empty() ? "file.sys" : options.operands[0];
    std::string bytes, error;
    if (!lab::read_image_file(image, bytes, error)) return failure(error);
    const std::string state = lab::state_of_image(bytes).text();
    if (options.has("--json"))
        std::cout << lab::Json{{"state", state}}.dump() << std::endl;
    else
        std::cout << state << std::endl;
    return 0;
}

// What the student has to find; the other half of the exercise is shown.
enum class Asked { commands, states };

// what-happened asks for the commands, predict for the states; with
// --answers both print everything.
int print_exercise(const Options &options, Asked asked) {
    ExerciseArgs args{};
    // Any status from 0 up is an exit status whose message is already printed; -1 means go on.
    if (const int status = exercise_args(options, false, args); status >= 0) return status;
    const lab::Exercise exercise = lab::make_exercise(args.seed, args.ops);
    const bool answers = options.has("--answers");
    // For what-happened without --answers, show_commands is false and show_states true; for
    // predict it is the other way round. With --answers both are true.
    const bool show_commands = answers || asked == Asked::states;
    const bool show_states = answers || asked == Asked::commands;

    if (options.has("--json")) {
        // The states' flag comes before the commands' one; both are bool, so the compiler would
        // not notice a swap.
        std::cout << lab::exercise_json(exercise, show_states, show_commands).dump() << std::endl;
        return 0;
    }

    const std::string seed = std::to_string(exercise.seed), ops = std::to_string(args.ops);
    // Carries the seed and the number of commands even when both were left to their defaults:
    // check needs the same pair to make the same exercise.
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
    // State 0 is shown for predict too, since it is what the first command starts from.
    std::cout << std::endl << "state 0: " << exercise.states[0].text() << std::endl;
    // Command k turns states[k] into states[k + 1], so states must hold one element more than
    // commands. The printed numbers start at 1 for commands: "command 1" leads from "state 0" to
    // "state 1".
    for (size_t k = 0; k < exercise.commands.size(); ++k) {
        std::cout << "command " << k + 1 << ": " << (show_commands ? exercise.commands[k] : "?") << std::endl
                  << "state " << k + 1 << ": " << (show_states ? exercise.states[k + 1].text() : "?") << std::endl;
    }
    return 0;
}

// The table of sub-commands holds plain function pointers taking only the options, so the question
// asked is bound here.
int run_what_happened(const Options &options) { return print_exercise(options, Asked::commands); }
int run_predict(const Options &options) { return print_exercise(options, Asked::states); }

bool read_answers(const std::string &name, std::string &text) {
    if (name == "-") {
        // Reads to the end of standard input; cutting the text into lines is left to
        // lab::answer_lines.
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    // An empty file still counts as read: inserting no characters sets the fail state of all, not
    // of in, and str() then gives an empty text.
    text = all.str();
    return true;
}

// The command line is judged in full before the answers are read, so a missing seed is reported
// without waiting for standard input.
int run_check(const Options &options) {
    ExerciseArgs args{};
    if (const int status = exercise_args(options, true, args); status >= 0) return status;
    if (options.operands.empty()) return usage_error("check needs a file of ANSWERS");
    std::string text;
    if (!read_answers(options.operands[0], text)) return failure("cannot read " + options.operands[0]);
    // Made again from the seed and the count, so both must be those of the exercise the student
    // saw. Leaving out --ops means 6 here, just as it does when the exercise is printed.
    const lab::Exercise exercise = lab::make_exercise(args.seed, args.ops);
    const std::vector<lab::Verdict> verdicts = lab::judge(exercise, lab::answer_lines(text));

    int right = 0;
    // Counted before either form of output, because the exit status needs it with --json too.
    for (const lab::Verdict &verdict : verdicts) right += verdict.right ? 1 : 0;
    if (options.has("--json")) {
        std::cout << lab::verdicts_json(exercise, verdicts).dump() << std::endl;
    } else {
        for (size_t k = 0; k < verdicts.size(); ++k)
            std::cout << k + 1 << ": " << (verdicts[k].right ? "right" : "wrong: " + verdicts[k].why) << std::endl;
        std::cout << right << " of " << verdicts.size() << " right" << std::endl;
    }
    // Five right answers out of six give status 1, which keeps a wrong answer apart from the 2 of
    // a command that could not be carried out.
    return right == static_cast<int>(verdicts.size()) ? 0 : 1;
}

// --- crash

std::string point_title(const lab::CrashPoint &point) {
    // For after_write 3 with on_disk holding 1 and 3, the title is "after write 3, with only
    // writes 1,3 on disk:". A point that is not reordered gets just "after write 3:", whatever
    // on_disk holds.
    std::string title = "after write " + std::to_string(point.after_write);
    if (point.reordered && point.on_disk.empty()) title += ", with none of them on disk";
    if (point.reordered && !point.on_disk.empty())
        title += ", with only " + std::string(point.on_disk.size() == 1 ? "write " : "writes ") +
                 lab::id_list(point.on_disk) + " on disk";
    return title + ":";
}

std::string with_journal_words(const lab::CrashPoint &point) {
    // Comes first because a refused start gives no volume to describe; the fields used below are
    // then not looked at.
    if (!point.refusal.empty()) return "the next start refuses the volume: " + point.refusal;
    const std::string clean = point.clean_with_journal ? "clean" : "damaged";
    // "neither" needs a sentence of its own. Any other value is put into the last sentence as it
    // stands, so it has to be a word that reads well before "the command".
    if (point.state_with_journal == "neither")
        return "the next start gives neither the volume before the command nor the one after it (" + clean + ")";
    return "the next start gives the volume " + point.state_with_journal + " the command (" + clean + ")";
}

// on only describes the starting volume for the reader. ask hides what was found without a
// journal; the outcome with the journal is printed either way.
void print_crash(const lab::CrashLab &lab, const std::string &on, bool reorder, bool ask) {
    const int writes = lab.writes();
    std::cout << "Crash lab: " << lab.command << ", on " << on << ", as simfs runs it with SIMFS_SYNC=1." << std::endl;
    // Both collected outputs are written as they are, with no line end added after them.
    if (!lab.setup_printed.empty()) std::cout << "Its setup printed:" << std::endl << lab.setup_printed;
    if (!lab.printed.empty()) std::cout << "It printed:" << std::endl << lab.printed;
    // With no writes there is no moment to cut at, so the list and the points are left out.
    if (writes == 0) {
        std::cout << "It wrote nothing to the image: a power cut at any moment leaves the volume as it was."
                  << std::endl;
        return;
    }
    std::cout << std::endl
              << "Its " << writes << (writes == 1 ? " write" : " writes")
              << " to the image, in order, with the journal's steps between them:" << std::endl;
    // The digits of the largest number, which set the column where the text of each step starts.
    // With 12 writes width is 2, and that column is 6 for all steps: 3 spaces, "3" and ". ", or 2
    // spaces, "12" and ". ".
    const int width = static_cast<int>(std::to_string(writes).size());
    for (const lab::CrashStep &step : lab.steps) {
        // A step with write 0 is one of the journal's: it takes no number and shows no place in
        // the image, but is indented by width + 4 so that it lines up with the numbered ones.
        if (step.write == 0) {
            std::cout << std::string(width + 4, ' ') << step.what << std::endl;
            continue;
        }
        const std::string number = std::to_string(step.write);
        std::cout << std::string(width + 2 - number.size(), ' ') << number << ". " << step.what << "  [at "
                  << step.offset << ", " << step.length << (step.length == 1 ? " byte]" : " bytes]") << std::endl;
    }
    std::cout << std::endl
              << "If the power fails just after write k: with no journal, simfs-check finds what the" << std::endl
              << "writes up to k left" << (ask ? " (what does it find?)" : "")
              << "; with the journal, the next start of simfs plays it back"
              << (reorder ? ".\nWith --reorder, also some of the writes up to k missing, as a disk that\n"
                            "takes them out of order may leave them."
                          : ".")
              << std::endl;
    for (const lab::CrashPoint &point : lab.points) {
        std::cout << point_title(point) << std::endl << "  without the journal: ";
        // Tested before the finding itself, so that a clean volume is hidden as well; otherwise a
        // visible "clean" would give part of the answer away.
        if (ask)
            std::cout << "?" << std::endl;
        else if (point.clean_without_journal)
            std::cout << "clean" << std::endl;
        else {
            std::cout << "simfs-check finds" << std::endl;
            for (const std::string &line : point.problems) std::cout << "    " << line << std::endl;
        }
        std::cout << "  with the journal: " << with_journal_words(point) << std::endl;
    }
}

int run_crash(const Options &options) {
    // COMMAND is a single operand, so it must be quoted in the shell. Typed without quotes, touch
    // /a 3 fills the one place with "touch", and parse refuses "/a" as unexpected.
    if (options.operands.empty()) return usage_error("crash needs a COMMAND, for example \"touch /a 3\"");
    // The findings are shown when neither is given, so --answers only states the default; together
    // with --ask it would contradict it.
    if (options.has("--ask") && options.has("--answers")) return usage_error("crash: --ask or --answers, not both");
    lab::CrashSetup setup;
    // Words for print_crash only; the run itself is governed by setup.
    std::string on = "a fresh volume";
    if (options.has("--on")) {
        const std::string &image = options.given.at("--on");
        std::string error;
        // The image is read into memory, and the lab is handed these bytes, not the path.
        if (!lab::read_image_file(image, setup.image, error)) return failure(error);
        on = "a copy of " + image;
    }
    if (options.has("--setup")) {
        setup.lines = lab::setup_lines(options.given.at("--setup"));
        // The text grows with each option, for example "a copy of file.sys after mkdir /d".
        on += " after " + options.given.at("--setup");
    }
    // Unlike in exercise_args, a missing --seed means 0 here and not a random number. A seed that
    // is given gets checked even without --reorder.
    unsigned long long seed = 0;
    if (options.has("--seed") && !parse_number(options.given.at("--seed"), 4294967295ull, seed))
        return usage_error("not a seed: '" + options.given.at("--seed") + "'");
    setup.seed = static_cast<uint32_t>(seed);
    setup.reorder = options.has("--reorder");
    // From here on the variable lab hides the namespace of that name for plain uses, but
    // lab::crash_json below still finds the namespace, because a name before :: is looked up among
    // namespaces and types, not variables.
    const lab::CrashLab lab = lab::run_crash_lab(options.operands[0], setup);
    if (options.has("--json"))
        std::cout << lab::crash_json(lab, options.has("--ask")).dump() << std::endl;
    else
        print_crash(lab, on, setup.reorder, options.has("--ask"));
    return 0;
}

// One row per sub-command: its name, the options it takes, how many operands.
struct SubCommand {
    const char *name;
    // Each name here must also be in kOptionTakesValue: parse looks it up with at(), which throws
    // when it is absent, and does so outside the try block of lab_main.
    std::vector<std::string> options;
    // An upper limit only. A sub-command that cannot do without its operand, such as check or
    // crash, tests for it itself.
    size_t most_operands;
    // Returns the exit status; a std::runtime_error it lets out is turned into status 2 by
    // lab_main.
    int (*run)(const Options &);
};

// A row's list decides what its sub-command accepts: --ops is a known option, yet crash refuses it
// because its row does not name it.
const std::vector<SubCommand> kSubCommands = {
    {"state", {"--json"}, 1, run_state},
    {"what-happened", {"--seed", "--ops", "--answers", "--json"}, 0, run_what_happened},
    {"predict", {"--seed", "--ops", "--answers", "--json"}, 0, run_predict},
    {"check", {"--seed", "--ops", "--json"}, 1, run_check},
    {"crash", {"--on", "--setup", "--seed", "--reorder", "--ask", "--answers", "--json"}, 1, run_crash},
};

// Returns -1 when the command line is good, else the exit status.
int parse(const SubCommand &command, int argc, char **argv, Options &options) {
    bool options_done = false;
    // Starts at 2, since argv[1] is the name of the sub-command.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" ends the options; a second one is an operand. After it a file whose
        // name begins with a dash can be given, as in check --seed 5 -- -x.
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" is an operand, which check needs for standard input. The test for an empty
        // argument must come before arg[0] is looked at.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            // Tested before the operand is added, so operands never holds more than the row
            // allows.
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
            // The next word is taken whatever it looks like: in "--seed --json" the value is
            // "--json", which parse_number then refuses. Moving i on keeps the value from being
            // read as an argument of its own.
            value = argv[++i];
        }
        // An option given twice keeps its last value: --ops 3 --ops 5 means 5.
        options.given[arg] = value;
    }
    return -1;
}

// --help or --version (-h, -V) before a "--", anywhere on the line.
cli::Asked asked(int argc, char **argv) {
    // Starts at 1, unlike parse, so that --help works without a sub-command before it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (const cli::Asked what = cli::asked(arg); what != cli::Asked::nothing) return what;
    }
    return cli::Asked::nothing;
}

}  // namespace

int lab_main(int argc, char **argv) {
    // Asked first, so that help is given even where the rest of the line would be refused.
    if (const cli::Asked what = asked(argc, argv); what != cli::Asked::nothing) return cli::answer(kAbout, what);
    if (argc < 2) return usage_error("which exercise?");
    const std::string name = argv[1];
    for (const SubCommand &command : kSubCommands) {
        if (name != command.name) continue;
        Options options;
        // Each sub-command runs only after its whole line has been accepted; until then nothing
        // but a usage message is printed.
        if (const int status = parse(command, argc, argv, options); status >= 0) return status;
        try {
            return command.run(options);
        } catch (const std::runtime_error &e) {
            return failure(e.what());
        }
    }
    // Reached only when no row has this name, since a matching row returns from inside the loop.
    return usage_error("unknown sub-command '" + name + "'");
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::lab_main(argc, argv); }
