// Exercises from a seed, and the judging of answers to them: commands by the
// state they leave, states by their notation.
#include <gtest/gtest.h>

#include <map>

#include "answers.h"
#include "exercise.h"

namespace simfs {

namespace {

using lab::Exercise;
using lab::make_exercise;

// States are compared as notation, so a failure prints text one can read.
std::vector<std::string> texts(const Exercise &exercise) {
    std::vector<std::string> out;
    for (const lab::State &state : exercise.states) out.push_back(state.text());
    return out;
}

// The command word, with "-r" for the recursive forms.
std::string kind_of(const std::string &command) {
    // A command without a space gives npos, and substr then takes it whole.
    const std::string word = command.substr(0, command.find(' '));
    // For "rm -r /a" the word is "rm", and the four characters from position 2 are " -r ", which
    // gives "rm -r". The trailing space keeps a name that merely starts with -r from matching.
    return command.compare(word.size(), 4, " -r ") == 0 ? word + " -r" : word;
}

TEST(Exercise, TheSeedGivesTheExercise) {
    const Exercise first = make_exercise(7, 8), again = make_exercise(7, 8), other = make_exercise(8, 8);
    EXPECT_EQ(first.commands, again.commands);
    EXPECT_EQ(texts(first), texts(again));
    EXPECT_NE(first.commands, other.commands);
    ASSERT_EQ(first.commands.size(), 8u);
    // One state more than commands: states[0] is the volume before the first, and states[k] the
    // one after k commands.
    ASSERT_EQ(first.states.size(), 9u);
    EXPECT_EQ(first.states[0].text(), "inodes 0 | blocks 0 | 0:d/1K/2[b0] | b0: . 0, .. 0");
}

TEST(Exercise, EveryKindOfCommandComesAndEachChangesTheState) {
    // make_exercise refuses a command that changes nothing; here every kind
    // must come up over a few seeds.
    std::map<std::string, int> kinds;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const Exercise exercise = make_exercise(seed, 15);
        for (const std::string &command : exercise.commands) ++kinds[kind_of(command)];
    }
    // Looking up a missing kind inserts it with a count of 0, so it fails here and not in the size
    // check below, which catches kinds outside this list.
    for (const char *kind : {"mkdir", "touch", "ln", "rm", "rm -r", "cp", "cp -r"}) EXPECT_GT(kinds[kind], 0) << kind;
    EXPECT_EQ(kinds.size(), 7u);
}

TEST(Exercise, RefusesANumberOfCommandsOutOfRange) {
    EXPECT_THROW(make_exercise(1, 0), std::invalid_argument);
    EXPECT_THROW(make_exercise(1, lab::kMaxOps + 1), std::invalid_argument);
}

TEST(Answers, LinesLeaveOutBlanksAndComments) {
    // Carriage returns and leading blanks go too, while the space inside "touch /b 1" stays.
    EXPECT_EQ(lab::answer_lines("# seed 7\r\nmkdir /a\r\n\n   \n  touch /b 1\n#\n"),
              (std::vector<std::string>{"mkdir /a", "touch /b 1"}));
}

// Seed 7 with 4 commands: touch /a 1, touch /b 2, mkdir /c, rm /b.
class Judged : public ::testing::Test {
protected:
    const Exercise exercise = make_exercise(7, 4);
};

TEST_F(Judged, TheExercisesOwnAnswersAreRight) {
    // The answers in this fixture's tests are written for exactly these commands, so a change in
    // what the seed gives shows here first.
    ASSERT_EQ(exercise.commands, (std::vector<std::string>{"touch /a 1", "touch /b 2", "mkdir /c", "rm /b"}));
    std::vector<std::string> states;
    // Starts at 1 because no question asks for the state before the first command.
    for (size_t k = 1; k < exercise.states.size(); ++k) states.push_back(exercise.states[k].text());
    for (const auto &answers : {exercise.commands, states})
        for (const lab::Verdict &verdict : lab::judge(exercise, answers)) {
            EXPECT_TRUE(verdict.right);
            EXPECT_EQ(verdict.why, "");
        }
}

TEST_F(Judged, ACommandIsRightWhenItMakesTheSameChange) {
    // Other command words and paths without the leading slash pass, since it is the resulting
    // state that is compared and not the text.
    const auto verdicts = lab::judge(exercise, {"createFile a 1", "touch /b 2", "createDir c", "rm b"});
    for (const lab::Verdict &verdict : verdicts) EXPECT_TRUE(verdict.right) << verdict.why;
}

TEST_F(Judged, AWrongAnswerSaysWhatDiffers) {
    // The state after two commands answers question 2. Block 0 is the root's, 1 is /a's and 2-3
    // are /b's, so "0-2" drops one block of /b.
    std::string changed_state = exercise.states[2].text();
    changed_state.replace(changed_state.find("blocks 0-3"), 10, "blocks 0-2");
    const auto verdicts = lab::judge(exercise, {"touch /a 2", changed_state, "rm /nothing", "rm /a"});
    ASSERT_EQ(verdicts.size(), 4u);
    for (const lab::Verdict &verdict : verdicts) EXPECT_FALSE(verdict.right);
    EXPECT_EQ(verdicts[0].why, "after 'touch /a 2', in blocks, yours has '0-2' where the exercise has '0-1'");
    EXPECT_EQ(verdicts[1].why, "in blocks, yours has '0-2' where the exercise has '0-3'");
    EXPECT_EQ(verdicts[2].why,
              "'rm /nothing' changes nothing: rm: cannot remove '/nothing': No such file or directory");
    // The right command, rm /b, keeps inode 1 for /a, so the list begins 0-1. Removing /a frees
    // inode 1, and the first run ends at 0.
    EXPECT_EQ(verdicts[3].why, "after 'rm /a', in inodes, yours has '0' where the exercise has '0-1'");
}

TEST_F(Judged, MissingAndExtraAnswers) {
    auto verdicts = lab::judge(exercise, {"touch /a 1"});
    // A short list of answers still gets one verdict for each question.
    ASSERT_EQ(verdicts.size(), 4u);
    EXPECT_TRUE(verdicts[0].right);
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(verdicts[k].why, "no answer");
    verdicts = lab::judge(exercise, {"touch /a 1", "touch /b 2", "mkdir /c", "rm /b", "rm /a"});
    ASSERT_EQ(verdicts.size(), 5u);
    // The surplus answer gets a verdict of its own, the fifth, rather than being dropped.
    EXPECT_EQ(verdicts[4].why, "the exercise has only 4 questions");
}

}  // namespace

}  // namespace simfs
