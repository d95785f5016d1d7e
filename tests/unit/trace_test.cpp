// The trace as one table of steps: values put in by name in either language,
// the listener that hears every step, the notices only it hears from the
// engine, and docs/trace.md made from the same table.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "format/record_display.h"
#include "support/volume.h"
#include "trace/steps_doc.h"
#include "trace/trace.h"

namespace simfs {

namespace {

// One call of the listener, with both texts copied, so a test can still read them after the step
// that passed the references has returned.
struct Heard {
    trace::Step step;
    std::string original, english;
};

// Listens from construction to destruction. The destructor sets the listener to nullptr and puts
// no earlier one back, so two of these must not overlap in one scope.
class Ear : public trace::Listener {
public:
    Ear() { trace::listen(this); }
    ~Ear() override { trace::listen(nullptr); }
    void told(trace::Step step, const std::string &original, const std::string &english) override {
        heard.push_back({step, original, english});
    }
    std::vector<Heard> heard;
};

// The trace printed into a string for the lifetime of the guard.
class Printed {
public:
    // capture_ is a member, so it is built before this body turns the trace on and destroyed after
    // the destructor has turned it off.
    explicit Printed(trace::Language language) { trace::enable(language); }
    ~Printed() { trace::disable(); }
    std::string take() { return capture_.take(); }

private:
    StdoutCapture capture_;
};

TEST(TraceSteps, ValuesGoWhereTheirNamesAreInEitherLanguage) {
    // The trace is not enabled here: a listener alone is enough for the texts to be made.
    Ear ear;
    // The English text names the values in another order than the original.
    TRACE_STEP(Step::walk_last_found, std::string("f{}"), short{3}, short{7});
    TRACE_STEP(Step::blocks_in_use, std::vector<int>{5, 6, 7});
    ASSERT_EQ(ear.heard.size(), 2u);
    EXPECT_EQ(ear.heard[0].step, trace::Step::walk_last_found);
    // The name holds a pair of braces itself and comes out unchanged, so a value put in is not
    // searched for places again. The original gives 3 and then 7, the English 7 and then 3, from
    // the same arguments.
    EXPECT_EQ(ear.heard[0].original, "[查找 Inode] 找到了最终项 f{}，此时 dir_inode_id: 3，file_inode_id: 7\n");
    EXPECT_EQ(ear.heard[0].english, "[查找 Inode] f{} is the last component: it is inode 7, in directory inode 3\n");
    EXPECT_EQ(ear.heard[1].original, "已分配的块列表：[5, 6, 7]\n");
    EXPECT_EQ(ear.heard[1].english, "blocks in use: [5, 6, 7]\n");
}

TEST(TraceSteps, AnEntryHasAnEnglishDisplayFormAndSoHaveListsOfThem) {
    Ear ear;
    const std::vector<Dentry> entries{Dentry(4, "notes")};
    TRACE_STEP(Step::record, entries);
    ASSERT_EQ(ear.heard.size(), 1u);
    // The outer brackets belong to the list. The entry's display form ends in a newline, which
    // puts the closing bracket on a line of its own.
    EXPECT_EQ(ear.heard[0].original,
              "[--------------- 目录项信息 ---------------\nINode ID：\t4\n文件名：\tnotes\n"
              "------------------------------------------\n]");
    EXPECT_EQ(ear.heard[0].english,
              "[-------------- Dentry Info ---------------\nINode ID:\t4\nFile Name:\tnotes\n"
              "------------------------------------------\n]");
}

TEST(TraceSteps, TheTracePrintsOneLanguageAndTheListenerHearsBoth) {
    for (trace::Language language : {trace::Language::original, trace::Language::english}) {
        // Both guards live for one pass of the loop, so the second language starts with an empty
        // capture and an empty list.
        Printed printed(language);
        Ear ear;
        TRACE_STEP(Step::block_taken, 5);
        const std::string expected = language == trace::Language::english
                                         ? "[可用块申请] took block 5, the lowest free one\n"
                                         : "[可用块申请] 新申请：5\n";
        EXPECT_EQ(printed.take(), expected);
        ASSERT_EQ(ear.heard.size(), 1u);
        EXPECT_EQ(ear.heard[0].original, "[可用块申请] 新申请：5\n");
        EXPECT_EQ(ear.heard[0].english, "[可用块申请] took block 5, the lowest free one\n");
    }
}

TEST(TraceSteps, AMuteSilencesTheTraceAndTheListenerAndNoticesAreNeverPrinted) {
    Printed printed(trace::Language::original);
    Ear ear;
    {
        // Lasts to the end of the inner block, so the same notice sent after it is heard again.
        trace::Mute quiet;
        TRACE_STEP(Step::block_taken, 5);
        TRACE_NOTICE(Step::name_cut, std::string("x"));
    }
    EXPECT_TRUE(ear.heard.empty());
    TRACE_NOTICE(Step::name_cut, std::string("x"));
    // The trace is on at this point, yet the notice reached the listener and not stdout.
    EXPECT_EQ(printed.take(), "");
    ASSERT_EQ(ear.heard.size(), 1u);
    EXPECT_EQ(ear.heard[0].english, "[设置目录项文件名] the entry stores the name cut to: x\n");
}

// The argument counts its own evaluations. With no listener and no trace the macro must skip it
// altogether, so a step's argument must not carry a side effect the program needs.
TEST(TraceSteps, NothingIsBuiltWithTheTraceOffAndNobodyListening) {
    int evaluated = 0;
    auto value = [&] { return ++evaluated; };
    TRACE_STEP(Step::block_taken, value());
    EXPECT_EQ(evaluated, 0);
}

TEST(TraceSteps, OnlySimfsTraceEnMeansEnglish) {
    // The match is exact: another case, a longer word and an empty value all fall back to the
    // original.
    for (const char *value : {"en", "EN", "english", "", "zh"}) {
        setenv("SIMFS_TRACE", value, 1);
        EXPECT_EQ(trace::language_of_environment() == trace::Language::english, std::string(value) == "en") << value;
    }
    // Covers the variable not being set at all, and leaves the environment without it for the
    // tests that follow.
    unsetenv("SIMFS_TRACE");
    EXPECT_EQ(trace::language_of_environment(), trace::Language::original);
}

TEST(TraceDocument, ExplainsEveryTagAndIsWhatTheTableMakes) {
    EXPECT_EQ(trace::undocumented_tags(), std::vector<std::string>{});
    // Opened as binary so that line ends are compared as they are stored. If the file cannot be
    // opened, page stays empty and the comparison below fails.
    std::ifstream file(std::string(SIMFS_SOURCE_DIR) + "/docs/trace.md", std::ios::binary);
    std::ostringstream page;
    page << file.rdbuf();
    // Comparing inside EXPECT_TRUE makes a failure print the hint below and not two whole pages.
    EXPECT_TRUE(page.str() == trace::document())
        << "docs/trace.md differs from what the table of steps makes: write it again with "
           "`cmake --build build --target trace-doc`";
}

}  // namespace

}  // namespace simfs
