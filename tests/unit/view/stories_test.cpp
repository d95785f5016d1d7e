// The view and the stories of the commands the shell runs beside it, here in
// one process: each command told is a change of its own, whose state is the
// image as that command left it, byte for byte, however many ran before the
// view looked; and its steps name the structures each transfer touched.
#include <gtest/gtest.h>

#include <thread>

#include "support/sample_volume.h"
#include "support/served.h"
#include "shell/shell.h"
#include "support/volume.h"

namespace simfs {

namespace {

// A view that hears the stories of the volume's image. The shell looks for
// a view at most every 50 ms: the first line after a pause is told.
struct Watched : Served {
    Watched() : Served(cwd_file("file.sys")) {
        std::string why;
        EXPECT_TRUE(server().listen_for_stories(why)) << why;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
};

std::vector<json> changes_of(Served &served) { return served.get_json("/api/changes")["changes"]; }

// The image without the bytes of these data blocks.
std::string without_blocks(std::string image, const std::vector<int16_t> &blocks) {
    for (int16_t b : blocks) image.replace(layout::block_offset(b), layout::kBlockSize, layout::kBlockSize, '\0');
    return image;
}

TEST(ViewStories, EachCommandToldIsAChangeOfItsOwn) {
    Sample v;
    Watched watched;
    // A file whose letters are written many blocks at once, which a story
    // does not keep, removed, and its blocks taken again by the next: the
    // state after the first holds its own letters but where the next's
    // letters, not kept either, replaced them, which nothing tells.
    const std::vector<std::string> lines = {"touch /x 3000", "rm /x",           "touch /y 2000", "mkdir /docs/sub",
                                            "ls /docs",      "touch /docs/a 1", "cd /docs"};
    std::vector<std::string> after;
    for (const std::string &line : lines) {
        shell::execute_line(v.fs(), line);
        after.push_back(v.image().bytes);
    }
    const std::vector<int16_t> of_y = v.image().block_list(v.image().lookup("/y"));
    ASSERT_TRUE(watched.server().follow_stories(std::chrono::seconds(5)));
    const std::vector<json> changes = changes_of(watched);
    ASSERT_EQ(changes.size(), lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        const json &c = changes[k];
        EXPECT_EQ(c["command"], lines[k]);
        EXPECT_EQ(c["source"], "shell");
        EXPECT_EQ(c["steps"], true);
        EXPECT_EQ(c["result"], k == 5 ? "refused" : "done") << lines[k];
        const auto state = watched.server().state_at(c["generation"]);
        ASSERT_TRUE(state) << lines[k];
        const std::string shown = state->model->image().bytes();
        if (k < 2)
            EXPECT_TRUE(without_blocks(shown, of_y) == without_blocks(after[k], of_y))
                << "the state after " << lines[k];
        else
            EXPECT_TRUE(shown == after[k]) << "the state after " << lines[k];
    }
    EXPECT_EQ(changes[1]["summary"].get<std::string>().find("inode 4 freed (it was the file /x)"), 0u);
    EXPECT_EQ(changes[4]["summary"], "");  // ls changes nothing
    EXPECT_EQ(watched.get_json("/api/summary")["generation"], changes.back()["generation"]);
}

// exit, cmd and a word that is no command touch nothing of the image: they
// are no change; ls reads it, and is one.
TEST(ViewStories, ALineThatTouchesNothingIsNoChange) {
    Sample v;
    Watched watched;
    for (const std::string line : {"cmd", "exit", "no-such-command", "ls /", "exit"})
        shell::execute_line(v.fs(), line);
    ASSERT_TRUE(watched.server().follow_stories(std::chrono::seconds(5)));
    const std::vector<json> changes = changes_of(watched);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["command"], "ls /");
}

// A change that no story tells, between told ones: the look is one change,
// which names the commands told.
TEST(ViewStories, WhatNoStoryTellsIsOneChange) {
    Sample v;
    Watched watched;
    shell::execute_line(v.fs(), "touch /p 1");
    v.touch("/q", 1);  // the engine alone: nobody tells it
    ASSERT_TRUE(watched.server().follow_stories(std::chrono::seconds(5)));
    const std::vector<json> changes = changes_of(watched);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["command"], "touch /p 1");
    EXPECT_EQ(changes[0]["steps"], false);
    EXPECT_EQ(changes[0]["inodes_taken"].size(), 2u);
    EXPECT_TRUE(watched.server().state()->model->image().bytes() == v.image().bytes);
}

// The structures of a step's transfers, with what a write changed.
TEST(ViewStories, StepsNameWhatEachTransferTouched) {
    Sample v;
    Watched watched;
    shell::execute_line(v.fs(), "touch /docs/b 2");
    ASSERT_TRUE(watched.server().follow_stories(std::chrono::seconds(5)));
    const vol::Image image = v.image();
    const int b = image.lookup("/docs/b"), docs = image.lookup("/docs");
    const int g = changes_of(watched).back()["generation"];
    const json doc = watched.get_json("/api/steps?g=" + std::to_string(g));
    EXPECT_EQ(doc["command"], "touch /docs/b 2");
    EXPECT_EQ(doc["steps"][0]["n"], 1);
    bool took_bit = false, wrote_slot = false, counted = false, read_dir = false, wrote_record = false;
    for (const json &step : doc["steps"]) {
        for (const json &w : step["writes"]) {
            took_bit |= w.value("bit", "") == "inode" && w.value("id", -1) == b && w["before"] == 0 && w["after"] == 1;
            wrote_slot |= w.contains("slot") && w["block"] == image.block_list(docs)[0] &&
                          w["after"] == json({b, "b"}) && w["before"] == json({-1, "unknown"});
            counted |= w.value("super", "") == "avail_inode_num" && w["after"].get<int>() == w["before"].get<int>() - 1;
            wrote_record |= w.value("inode", -1) == b && w["after"]["file_type"] == "f";
        }
        for (const json &r : step["reads"])
            read_dir |= r.value("block", -1) == image.block_list(docs)[0] && step["tag"] == "[读取目录项] ";
    }
    EXPECT_TRUE(took_bit);
    EXPECT_TRUE(wrote_slot);
    EXPECT_TRUE(counted);
    EXPECT_TRUE(read_dir);
    EXPECT_TRUE(wrote_record);
    EXPECT_EQ(watched.get("/api/steps?g=" + std::to_string(g + 1)).first, 404);
    EXPECT_EQ(watched.get("/api/steps").first, 400);
    // The first steps alone, with the count of all; asked again, all of them.
    const json first = watched.get_json("/api/steps?g=" + std::to_string(g) + "&most=3");
    EXPECT_EQ(first["count"], doc["steps"].size());
    ASSERT_EQ(first["steps"].size(), 3u);
    EXPECT_EQ(first["steps"][2], doc["steps"][2]);
    EXPECT_EQ(watched.get_json("/api/steps?g=" + std::to_string(g)), doc);
    EXPECT_EQ(watched.get("/api/steps?g=" + std::to_string(g) + "&most=x").first, 400);
}

}  // namespace

}  // namespace simfs
