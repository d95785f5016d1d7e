// simfs-lab as a teacher and a student run it, beside simfs: exercises that
// repeat for a seed, commands that replayed in simfs give the last state
// printed, answers judged, and the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Arguments go in as separate strings with no program name in front, and input becomes the
// program's standard input. Callers read errors and usage text from the same out as results, so an
// unexpected message shows up in every whole-output comparison.
ProgramRun lab(const std::vector<std::string> &args, const std::string &input = "") {
    return run_program(SIMFS_LAB_BINARY, args, input);
}

// Uses EXPECT because the ASSERT macros return without a value, which a function returning json
// can't do. A failed run is therefore reported first, and then json::parse throws if the output
// isn't JSON, which ends the test.
json lab_json(const std::vector<std::string> &args) {
    const ProgramRun run = lab(args);
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out);
}

// Each line gets its own newline, so line k of the file answers command k. The stream closes on
// return, so the file is complete before a program is started to read it.
void write_lines(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path);
    for (const std::string &line : lines) out << line << "\n";
}

TEST(LabProgram, AnExerciseRepeatsForItsSeedOnly) {
    for (const char *kind : {"what-happened", "predict"}) {
        const ProgramRun first = lab({kind, "--seed", "11", "--ops", "8"});
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(lab({kind, "--seed", "11", "--ops", "8"}).out, first.out) << kind;
        EXPECT_NE(lab({kind, "--seed", "12", "--ops", "8"}).out, first.out) << kind;
    }
}

// Three commands give four states: state 0 is the volume before any command, and states[k + 1] is
// what commands[k] leaves. The full exercise is fetched once as JSON, and each expected text is
// built from it. The two size checks are ASSERTs because the loop below indexes up to states[3].
TEST(LabProgram, TheQuestionsHideWhatTheyAsk) {
    const json answers = lab_json({"predict", "--seed", "5", "--ops", "3", "--answers", "--json"});
    const std::vector<std::string> commands = answers["commands"], states = answers["states"];
    ASSERT_EQ(commands.size(), 3u);
    ASSERT_EQ(states.size(), 4u);
    std::string asked_commands = "Seed 5: 3 commands on a fresh volume. Which command made each change?\n"
                                 "Write one command per line, then: simfs-lab check --seed 5 --ops 3 ANSWERS\n\n"
                                 "state 0: " + states[0] + "\n";
    std::string asked_states = "Seed 5: 3 commands on a fresh volume. What state does each one leave?\n"
                               "Write one state per line, then: simfs-lab check --seed 5 --ops 3 ANSWERS\n\n"
                               "state 0: " + states[0] + "\n";
    std::string both = "Seed 5: 3 commands on a fresh volume, with the answers.\n\nstate 0: " + states[0] + "\n";
    // Each pass adds one command and state pair to all three texts: what-happened puts "?" for the
    // command, predict puts it for the state, and with answers neither is hidden.
    for (size_t k = 0; k < 3; ++k) {
        const std::string n = std::to_string(k + 1);
        asked_commands += "command " + n + ": ?\nstate " + n + ": " + states[k + 1] + "\n";
        asked_states += "command " + n + ": " + commands[k] + "\nstate " + n + ": ?\n";
        both += "command " + n + ": " + commands[k] + "\nstate " + n + ": " + states[k + 1] + "\n";
    }
    EXPECT_EQ(lab({"what-happened", "--seed", "5", "--ops", "3"}).out, asked_commands);
    EXPECT_EQ(lab({"predict", "--seed", "5", "--ops", "3"}).out, asked_states);
    EXPECT_EQ(lab({"what-happened", "--seed", "5", "--ops", "3", "--answers"}).out, both);
    EXPECT_EQ(lab({"predict", "--seed", "5", "--ops", "3", "--answers"}).out, both);

    // Whole objects are compared, so a "commands" key appearing here, even an empty one, fails the
    // test.
    EXPECT_EQ(lab_json({"what-happened", "--seed", "5", "--ops", "3", "--json"}),
              (json{{"seed", 5}, {"states", states}}));
    // predict still gives state 0, as an array of one, because the commands need a starting point;
    // the later states must be absent.
    EXPECT_EQ(lab_json({"predict", "--seed", "5", "--ops", "3", "--json"}),
              (json{{"seed", 5}, {"states", {states[0]}}, {"commands", commands}}));
    EXPECT_EQ(lab_json({"what-happened", "--seed", "5", "--ops", "3", "--answers", "--json"}), answers);
}

TEST(LabProgram, TheCommandsReplayedInSimfsLeaveTheLastState) {
    for (const char *seed : {"1", "2", "3", "4", "5"}) {
        const json exercise = lab_json({"what-happened", "--seed", seed, "--ops", "12", "--answers", "--json"});
        // Declared inside the loop so that each seed's replay starts without the image the
        // previous seed left behind.
        TempDir dir;
        std::string input;
        for (const json &command : exercise["commands"]) input += command.get<std::string>() + "\n";
        const ProgramRun simfs = run_simfs(input + "exit\n");
        // Stops the test here, since the state of a replay that failed would say nothing about the
        // exercise.
        ASSERT_EQ(simfs.status, 0) << simfs.out;
        // Without an IMAGE argument the result must match the one for file.sys, named explicitly
        // in the next check. The text form is the same state followed by a newline.
        EXPECT_EQ(lab_json({"state", "--json"}), (json{{"state", exercise["states"].back()}})) << "seed " << seed;
        EXPECT_EQ(lab({"state", "file.sys"}).out, exercise["states"].back().get<std::string>() + "\n");
    }
}

TEST(LabProgram, CheckAcceptsTheAnswersAndNamesAWrongOne) {
    const json exercise = lab_json({"predict", "--seed", "21", "--ops", "5", "--answers", "--json"});
    std::vector<std::string> commands = exercise["commands"], states = exercise["states"];
    // State 0 is given in the question, so it is not an answer. Once it is dropped, states[k] is
    // what commands[k] leaves, and both lists hold five answers.
    states.erase(states.begin());
    TempDir dir;
    const std::vector<std::string> check = {"check", "--seed", "21", "--ops", "5", "answers"};
    // The arguments are the same for both lists: check is not told which kind of exercise the
    // answers belong to, and must accept either.
    for (const auto &answers : {commands, states}) {
        write_lines("answers", answers);
        const ProgramRun run = lab(check);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "1: right\n2: right\n3: right\n4: right\n5: right\n5 of 5 right\n");
    }

    // Seed 21's third command is "ln /b /c": the student forgot the link count.
    ASSERT_EQ(commands[2], "ln /b /c");
    std::vector<std::string> wrong = states;
    // The 10 is the length of "2:f/0K/2[]". If the record were not in the state, find would give
    // npos and replace would throw, so the test can't go on with an unaltered answer. Only the
    // third answer changes, and the fourth and fifth must still be judged right.
    wrong[2].replace(wrong[2].find("2:f/0K/2[]"), 10, "2:f/0K/1[]");
    write_lines("answers", wrong);
    ProgramRun run = lab(check);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "1: right\n2: right\n3: wrong: in the records, yours has '2:f/0K/1[]' where the exercise has "
              "'2:f/0K/2[]'\n4: right\n5: right\n4 of 5 right\n");

    // Two answers for five commands, read from standard input through "-". The first is right, the
    // second is a command that fails and so leaves the state as it was, and the remaining ones
    // still get a verdict, "no answer".
    write_lines("answers", {commands[0], "rm /zz"});
    run = lab({"check", "--seed", "21", "--ops", "5", "--json", "-"}, read_file("answers"));
    EXPECT_EQ(run.status, 1);
    const json verdicts = json::parse(run.out);
    EXPECT_EQ(verdicts["right"], 1);
    EXPECT_EQ(verdicts["answers"][0], (json{{"n", 1}, {"right", true}}));
    EXPECT_EQ(verdicts["answers"][1]["why"], "'rm /zz' changes nothing: rm: cannot remove '/zz': No such file or directory");
    EXPECT_EQ(verdicts["answers"][4]["why"], "no answer");
}

// Status 2 marks a command line or file that can't be used, distinct from the 1 that check gives
// for wrong answers. Help that was asked for ends with 0.
TEST(LabProgram, CommandLine) {
    TempDir dir;
    const ProgramRun none = lab({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.out.find("usage: simfs-lab state [IMAGE] [--json]\n"), std::string::npos) << none.out;
    for (const auto &args : {std::vector<std::string>{"--help"}, {"check", "-h"}}) {
        const ProgramRun help = lab(args);
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can only match at the very start, so the help must open with the
        // usage line.
        EXPECT_EQ(help.out.rfind("usage: simfs-lab state", 0), 0u);
    }
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"teach"}, "simfs-lab: unknown sub-command 'teach'"},
        {{"predict", "--on", "x"}, "simfs-lab: predict: unknown option '--on'"},
        {{"predict", "--seed", "-1"}, "simfs-lab: not a seed: '-1'"},
        {{"predict", "--ops", "0"}, "simfs-lab: not a number of commands from 1 to 100: '0'"},
        {{"predict", "--ops"}, "simfs-lab: --ops needs a value"},
        {{"predict", "extra"}, "simfs-lab: predict: unexpected 'extra'"},
        {{"check", "answers"}, "simfs-lab: check needs the --seed of the exercise"},
        {{"check", "--seed", "1"}, "simfs-lab: check needs a file of ANSWERS"},
    };
    for (const Case &c : cases) {
        const ProgramRun run = lab(c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        // Only the first line is compared, leaving open what follows it. Output without a newline
        // is compared whole, since substr accepts npos as a length.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first_line);
    }
    const ProgramRun missing = lab({"state", "none.sys"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "simfs-lab: none.sys: cannot open: No such file or directory\n");
    // The seed is given so that the run gets past the demand for one and fails on the file itself.
    const ProgramRun unreadable = lab({"check", "--seed", "1", "none.txt"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.out, "simfs-lab: cannot read none.txt\n");
}

}  // namespace
