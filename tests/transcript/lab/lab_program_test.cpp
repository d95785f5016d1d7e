// simfs-lab as a teacher and a student run it, beside simfs: exercises that
// repeat for a seed, commands that replayed in simfs give the last state
// printed, answers judged, and the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace simfs {

namespace {

using nlohmann::json;

// Runs the lab to its end and gives its exit status with what it printed. The tests below rely on
// three statuses: 0 for done or all right, 1 for a wrong answer, 2 for a command line or a file it
// cannot use.
ProgramRun lab(const std::vector<std::string> &args, const std::string &input = "") {
    return run_program(SIMFS_LAB_BINARY, args, input);
}

// For runs that must succeed with --json among the arguments. The status check does not stop the
// test, so its message, with the output, is reported even when the parse then throws on text that
// is not JSON. Runs that should end with 1 or 2 go through lab instead.
json lab_json(const std::vector<std::string> &args) {
    const ProgramRun run = lab(args);
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out);
}

// Replaces the file if it exists. The stream closes on return, so the lines are all in the file
// before a program started next reads it.
void write_lines(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path);
    for (const std::string &line : lines) out << line << "\n";
}

TEST(LabProgram, AnExerciseRepeatsForItsSeedOnly) {
    for (const char *kind : {"what-happened", "predict"}) {
        const ProgramRun first = lab({kind, "--seed", "11", "--ops", "8"});
        EXPECT_EQ(first.status, 0);
        // The whole output is compared, so anything in it that varied from run to run, such as a
        // time, would fail here.
        EXPECT_EQ(lab({kind, "--seed", "11", "--ops", "8"}).out, first.out) << kind;
        EXPECT_NE(lab({kind, "--seed", "12", "--ops", "8"}).out, first.out) << kind;
    }
}

TEST(LabProgram, TheQuestionsHideWhatTheyAsk) {
    // The answers are fetched first and the expected texts built from them, so the test holds for
    // whatever commands seed 5 gives and pins only the wording and what each form leaves out.
    const json answers = lab_json({"predict", "--seed", "5", "--ops", "3", "--answers", "--json"});
    const std::vector<std::string> commands = answers["commands"], states = answers["states"];
    // Three commands make four states, since state 0 is the volume before the first command. The
    // loop below indexes up to commands[2] and states[3], so a wrong count has to stop the test
    // here.
    ASSERT_EQ(commands.size(), 3u);
    ASSERT_EQ(states.size(), 4u);
    std::string asked_commands =
        "Seed 5: 3 commands on a fresh volume. Which command made each change?\n"
        "Write one command per line, then: simfs-lab check --seed 5 --ops 3 ANSWERS\n\n"
        "state 0: " +
        states[0] + "\n";
    std::string asked_states =
        "Seed 5: 3 commands on a fresh volume. What state does each one leave?\n"
        "Write one state per line, then: simfs-lab check --seed 5 --ops 3 ANSWERS\n\n"
        "state 0: " +
        states[0] + "\n";
    std::string both = "Seed 5: 3 commands on a fresh volume, with the answers.\n\nstate 0: " + states[0] + "\n";
    // Step k pairs commands[k] with the state it leaves, states[k + 1], and is shown to the
    // student counted from 1. For k = 0 that is "command 1" and "state 1", with a "?" in place of
    // the half that is asked.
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

    // In JSON the asked part is left out instead of marked: what-happened has no "commands" key,
    // and predict keeps only state 0, in a list of one. The comparison is of whole objects, so an
    // extra key that gave the answer away would fail. The outer parentheses keep the commas inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(lab_json({"what-happened", "--seed", "5", "--ops", "3", "--json"}),
              (json{{"seed", 5}, {"states", states}}));
    EXPECT_EQ(lab_json({"predict", "--seed", "5", "--ops", "3", "--json"}),
              (json{{"seed", 5}, {"states", {states[0]}}, {"commands", commands}}));
    // With --answers nothing is left to ask, so both kinds must give the same object for the same
    // seed.
    EXPECT_EQ(lab_json({"what-happened", "--seed", "5", "--ops", "3", "--answers", "--json"}), answers);
}

TEST(LabProgram, TheCommandsReplayedInSimfsLeaveTheLastState) {
    for (const char *seed : {"1", "2", "3", "4", "5"}) {
        const json exercise = lab_json({"what-happened", "--seed", seed, "--ops", "12", "--answers", "--json"});
        // Made anew for each seed, so that simfs starts on a fresh volume, as the exercise does,
        // and not on the file.sys of the seed before.
        TempDir dir;
        std::string input;
        for (const json &command : exercise["commands"]) input += command.get<std::string>() + "\n";
        const ProgramRun simfs = run_simfs(input + "exit\n");
        ASSERT_EQ(simfs.status, 0) << simfs.out;
        // Both ways to name the image are covered: without a name the lab reads file.sys, and the
        // next line names it. The plain form is the bare state and a newline, the JSON form an
        // object with the one key "state".
        EXPECT_EQ(lab_json({"state", "--json"}), (json{{"state", exercise["states"].back()}})) << "seed " << seed;
        EXPECT_EQ(lab({"state", "file.sys"}).out, exercise["states"].back().get<std::string>() + "\n");
    }
}

TEST(LabProgram, CheckAcceptsTheAnswersAndNamesAWrongOne) {
    const json exercise = lab_json({"predict", "--seed", "21", "--ops", "5", "--answers", "--json"});
    std::vector<std::string> commands = exercise["commands"], states = exercise["states"];
    // State 0 is given in the question and is not an answer. Without it, states[k] answers
    // question k + 1, as commands[k] does.
    states.erase(states.begin());
    TempDir dir;
    const std::vector<std::string> check = {"check", "--seed", "21", "--ops", "5", "answers"};
    // The arguments are the same for both files and no option says which kind they hold: the lab
    // has to tell commands from states by the lines themselves.
    for (const auto &answers : {commands, states}) {
        write_lines("answers", answers);
        const ProgramRun run = lab(check);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "1: right\n2: right\n3: right\n4: right\n5: right\n5 of 5 right\n");
    }

    // Seed 21's third command is "ln /b /c": the student forgot the link count.
    ASSERT_EQ(commands[2], "ln /b /c");
    std::vector<std::string> wrong = states;
    // The text replaced is ten characters long and differs from the new one only in the link
    // count, 2 to 1, so the verdict can point at one record. If the state did not hold that text,
    // find would give npos and replace would throw, so the test cannot pass with an unchanged
    // answer.
    wrong[2].replace(wrong[2].find("2:f/0K/2[]"), 10, "2:f/0K/1[]");
    write_lines("answers", wrong);
    ProgramRun run = lab(check);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "1: right\n2: right\n3: wrong: in the records, yours has '2:f/0K/1[]' where the exercise has "
              "'2:f/0K/2[]'\n4: right\n5: right\n4 of 5 right\n");

    // Two lines for five questions, read from standard input through "-". The first is right, the
    // second is a command that fails and so changes nothing, and questions 3 to 5 have no line.
    // That leaves one right answer, and answers[4], the fifth, has "no answer" as its reason.
    write_lines("answers", {commands[0], "rm /zz"});
    run = lab({"check", "--seed", "21", "--ops", "5", "--json", "-"}, read_file("answers"));
    EXPECT_EQ(run.status, 1);
    const json verdicts = json::parse(run.out);
    EXPECT_EQ(verdicts["right"], 1);
    EXPECT_EQ(verdicts["answers"][0], (json{{"n", 1}, {"right", true}}));
    EXPECT_EQ(verdicts["answers"][1]["why"],
              "'rm /zz' changes nothing: rm: cannot remove '/zz': No such file or directory");
    EXPECT_EQ(verdicts["answers"][4]["why"], "no answer");
}

// The crash lab of a touch on a fresh volume, whole: each write named, the
// journal's steps between them, the checker's findings after each write
// without the journal, and the journal giving back the volume before.
TEST(LabProgram, TheCrashLabOfATouch) {
    TempDir dir;
    const ProgramRun run = lab({"crash", "touch /a 3"});
    EXPECT_EQ(run.status, 0);
    // The offsets follow from the format: inode 1 is at 4096 + 64 * 1 = 4160, slot 2 of block 0 at
    // 528384 + 2 * 32 = 528448, and block 1 at 528384 + 1024 = 529408. Old bytes are saved before
    // the first write to a place and not again: writes 5 and 8 go to the inode record saved before
    // write 3, and write 7 to the super block saved before write 2. Write 9 goes to blocks that
    // were free before the command. Any change in the order of the engine's writes changes this
    // text.
    EXPECT_EQ(run.out, R"(Crash lab: touch /a 3, on a fresh volume, as simfs runs it with SIMFS_SYNC=1.

Its 9 writes to the image, in order, with the journal's steps between them:
     file.sys-journal made
     journal header: nothing to undo
     file.sys-journal synced
     the folder's names synced
     journal: the old bytes of the inode bitmap saved
     journal header: a command is under way
     file.sys-journal synced
  1. inode bitmap: inode 1 taken  [at 3072, 8 bytes]
     journal: the old bytes of the super block saved
     file.sys-journal synced
  2. super block: free inodes 8191 -> 8190  [at 0, 32 bytes]
     journal: the old bytes of inode 1 saved
     file.sys-journal synced
  3. inode 1 record: id 1, type f, size 3K, direct none, single-indirect none, double-indirect none  [at 4160, 44 bytes]
     journal: the old bytes of block 0 saved
     file.sys-journal synced
  4. entries of / in block 0: slot 2 a 1  [at 528448, 32 bytes]
  5. inode 1 record: 1 link  [at 4160, 44 bytes]
     journal: the old bytes of the block bitmap saved
     file.sys-journal synced
  6. block bitmap: blocks 1-3 taken  [at 1024, 8 bytes]
  7. super block: free blocks 15867 -> 15864  [at 0, 32 bytes]
  8. inode 1 record: direct 1-3  [at 4160, 44 bytes]
  9. data blocks 1-3 of inode 1  [at 529408, 3072 bytes]
     file.sys synced
     journal header: nothing to undo
     file.sys-journal synced

If the power fails just after write k: with no journal, simfs-check finds what the
writes up to k left; with the journal, the next start of simfs plays it back.
after write 1:
  without the journal: simfs-check finds
    inode 1: allocated, but no entry names it, and its type 0x00 is neither file nor directory; -y: freed
    super block: avail_inode_num 8191, but the inode bitmap has 8190 free inodes; -y: set to 8191
  with the journal: the next start gives the volume before the command (clean)
after write 2:
  without the journal: simfs-check finds
    inode 1: allocated, but no entry names it, and its type 0x00 is neither file nor directory; -y: freed
  with the journal: the next start gives the volume before the command (clean)
after write 3:
  without the journal: simfs-check finds
    inode 1: a file that no entry names, with link count 0 (removed while open, or never given its name); -y: freed
  with the journal: the next start gives the volume before the command (clean)
after write 4:
  without the journal: simfs-check finds
    inode 1: file size 3072, but its 0 data blocks hold 0; -y: set to 0
    inode 1: link count 0, but 1 entry names it; -y: set to 1
  with the journal: the next start gives the volume before the command (clean)
after write 5:
  without the journal: simfs-check finds
    inode 1: file size 3072, but its 0 data blocks hold 0; -y: set to 0
  with the journal: the next start gives the volume before the command (clean)
after write 6:
  without the journal: simfs-check finds
    inode 1: file size 3072, but its 0 data blocks hold 0; -y: set to 0
    blocks 1-3: allocated, but no inode owns them; -y: freed
    super block: avail_block_num 15867, but the block bitmap has 15864 free blocks; -y: set to 15867
  with the journal: the next start gives the volume before the command (clean)
after write 7:
  without the journal: simfs-check finds
    inode 1: file size 3072, but its 0 data blocks hold 0; -y: set to 0
    blocks 1-3: allocated, but no inode owns them; -y: freed
  with the journal: the next start gives the volume before the command (clean)
after write 8:
  without the journal: clean
  with the journal: the next start gives the volume before the command (clean)
after write 9:
  without the journal: clean
  with the journal: the next start gives the volume before the command (clean)
)");
    // The lab needs an image and a journal for its runs, yet must leave no file in the directory
    // it was started from.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the lab ran elsewhere";

    const json out = lab_json({"crash", "touch /a 3", "--json"});
    EXPECT_EQ(out.begin().key(), "command");
    EXPECT_EQ(out["command"], "touch /a 3");
    ASSERT_EQ(out["writes"].size(), 9u);
    EXPECT_EQ(out["writes"][0],
              (json{{"n", 1}, {"what", "inode bitmap: inode 1 taken"}, {"offset", 3072}, {"length", 8}}));
    EXPECT_EQ(out["writes"][8]["what"], "data blocks 1-3 of inode 1");
    ASSERT_EQ(out["points"].size(), 9u);
    // Counts the points where the checker finds something without the journal. Of the nine, only
    // those after writes 8 and 9 are clean: once the record lists blocks 1-3, the inode, the
    // bitmap and the counters agree, and the checker does not miss the data of write 9. That gives
    // 7.
    int damaged = 0;
    for (size_t k = 0; k < 9; ++k) {
        const json &point = out["points"][k];
        EXPECT_EQ(point["after_write"], k + 1);
        damaged += point["without_journal"]["clean"] ? 0 : 1;
        EXPECT_EQ(point["without_journal"]["problems"].empty(), point["without_journal"]["clean"].get<bool>());
        // This holds even after the last write, because the journal is cleared only after the
        // image has been synced; until then the next start undoes the whole command.
        EXPECT_EQ(point["with_journal"], (json{{"clean", true}, {"state", "before"}}));
    }
    EXPECT_EQ(damaged, 7);
    // Point 5 is the one after write 6, and problem 1 the second of the three lines it has in the
    // text above.
    EXPECT_EQ(out["points"][5]["without_journal"]["problems"][1],
              "blocks 1-3: allocated, but no inode owns them; -y: freed");
}

// --ask leaves the findings for the student; --answers shows them as the
// lab does without either.
TEST(LabProgram, TheCrashLabAsksAndAnswers) {
    // The setup makes the file that ln links to; on a bare fresh volume the command would fail.
    const std::vector<std::string> crash = {"crash", "ln /a /b", "--setup", "touch /a 1"};
    // Returns a copy with one option added, so crash itself stays without either and can serve as
    // the plain run below.
    auto with = [&](const std::string &option) {
        std::vector<std::string> args = crash;
        args.push_back(option);
        return args;
    };
    const ProgramRun asked = lab(with("--ask"));
    EXPECT_EQ(asked.status, 0);
    EXPECT_NE(asked.out.find("Crash lab: ln /a /b, on a fresh volume after touch /a 1, as simfs runs it"),
              std::string::npos);
    EXPECT_NE(asked.out.find("simfs-check finds what the\nwrites up to k left (what does it find?)"),
              std::string::npos);
    EXPECT_NE(asked.out.find("after write 1:\n  without the journal: ?\n  with the journal: "), std::string::npos);
    // The newline matters: the heading still says "simfs-check finds what the", and only the line
    // that opens a list of findings ends right after "finds".
    EXPECT_EQ(asked.out.find("simfs-check finds\n"), std::string::npos);
    const ProgramRun answers = lab(with("--answers"));
    EXPECT_EQ(answers.out, lab(crash).out);
    EXPECT_NE(answers.out.find("after write 1:\n  without the journal: simfs-check finds\n"), std::string::npos);

    // A setup line refused is told: the volume is not the one meant.
    const ProgramRun refused = lab({"crash", "ln /a /b", "--setup", "touch /a 1; mkdir /a"});
    // The setup is split at the semicolon. The touch prints nothing, the second mkdir of the same
    // name is refused, and the lab shows that message between the heading and the writes, then
    // goes on with the crash all the same.
    EXPECT_NE(
        refused.out.find("\nIts setup printed:\nmkdir: cannot create directory '/a': File exists\n\nIts 2 writes"),
        std::string::npos)
        << refused.out;

    std::vector<std::string> asked_json = with("--ask");
    asked_json.push_back("--json");
    const json asked_out = lab_json(asked_json);
    // In JSON the question is a key left out, not an empty value, so a reader can tell "asked"
    // from "nothing found". What the journal gives back is not part of the question and stays.
    for (const json &point : asked_out["points"]) {
        EXPECT_FALSE(point.contains("without_journal"));
        EXPECT_TRUE(point.contains("with_journal"));
    }
}

// From a copy of an image simfs made, which stays as it was; with --reorder,
// writes missing from the disk, the same for a seed.
TEST(LabProgram, TheCrashLabOnAnImageAndReordered) {
    TempDir dir;
    ASSERT_EQ(run_simfs("mkdir /d\ntouch /d/f 2\nexit\n").status, 0);
    // Read before the lab runs, to compare byte for byte afterwards: the lab must apply the
    // command to a copy.
    const std::string image = read_file("file.sys");
    const json out = lab_json({"crash", "rm -r /d", "--on", "file.sys", "--json"});
    EXPECT_EQ(read_file("file.sys"), image);
    // The tree goes from its leaves up.
    EXPECT_EQ(out["writes"][0]["what"], "entries of /d in block 1: slot 2 free");
    // The state is "before" at each point, after the last write too, since the command still
    // counts as under way until the journal header is cleared.
    for (const json &point : out["points"]) EXPECT_EQ(point["with_journal"]["state"], "before");

    const std::vector<std::string> reordered = {"crash", "rm -r /d", "--on", "file.sys", "--reorder", "--seed", "3"};
    const ProgramRun run = lab(reordered);
    EXPECT_EQ(run.status, 0);
    // The seed alone decides which writes go missing, so two runs with the same arguments must
    // print the same text.
    EXPECT_EQ(lab(reordered).out, run.out);
    EXPECT_NE(run.out.find("With --reorder, also some of the writes up to k missing"), std::string::npos);
    // Stops before the end of the word, so it matches a point with one write on disk as well as
    // one with several.
    EXPECT_NE(run.out.find(", with only write"), std::string::npos);
    std::vector<std::string> as_json = reordered;
    as_json.push_back("--json");
    int reordered_points = 0;
    // Kept in a variable because the loop needs it alive: a range taken from
    // lab_json(as_json)["points"] would refer into a temporary that is gone before the first step.
    const json reordered_out = lab_json(as_json);
    for (const json &point : reordered_out["points"])
        if (point.contains("on_disk")) {
            ++reordered_points;
            // on_disk lists the writes that did reach the disk, and at least one of those up to
            // the point has to be missing. After write 3, for example, it can hold two at most.
            EXPECT_LT(point["on_disk"].size(), point["after_write"].get<size_t>());
        }
    // Without this the test would pass when no point was reordered, as the check in the loop would
    // never run.
    EXPECT_GT(reordered_points, 0);
}

TEST(LabProgram, CommandLine) {
    TempDir dir;
    const ProgramRun none = lab({});
    // No sub-command is an error, with status 2, though it prints the usage too; asking for help
    // prints the same usage with status 0.
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.out.find("usage: simfs-lab state [IMAGE] [--json]\n"), std::string::npos) << none.out;
    // Help is given alone or after a sub-command, where it wins over the arguments that check
    // otherwise requires.
    for (const auto &args : {std::vector<std::string>{"--help"}, {"check", "-h"}}) {
        const ProgramRun help = lab(args);
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 looks only at the start, so the usage must come first in the
        // output.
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
        {{"crash"}, "simfs-lab: crash needs a COMMAND, for example \"touch /a 3\""},
        {{"crash", "touch /a 1", "--ask", "--answers"}, "simfs-lab: crash: --ask or --answers, not both"},
        {{"crash", "touch /a 1", "--seed", "x"}, "simfs-lab: not a seed: 'x'"},
        {{"crash", "touch /a 1", "--ops", "2"}, "simfs-lab: crash: unknown option '--ops'"},
        {{"crash", "touch /a 1", "touch /b 1"}, "simfs-lab: crash: unexpected 'touch /b 1'"},
        {{"crash", "touch /a 1", "--on", "none.sys"}, "simfs-lab: none.sys: cannot open: No such file or directory"},
    };
    // Only the first line is compared, so what follows it is left open. If the output has no
    // newline, find gives npos and substr the whole text.
    for (const Case &c : cases) {
        const ProgramRun run = lab(c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first_line);
    }
    // Here the whole output is compared: for a file that cannot be read, the one message is all
    // that may be printed, with no usage after it.
    const ProgramRun missing = lab({"state", "none.sys"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "simfs-lab: none.sys: cannot open: No such file or directory\n");
    // The seed is given so that the run gets past the check of its options and fails on the file
    // of answers.
    const ProgramRun unreadable = lab({"check", "--seed", "1", "none.txt"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.out, "simfs-lab: cannot read none.txt\n");
}

}  // namespace

}  // namespace simfs
