// The history of changes the view keeps: the newest, bounded by number and
// by size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>

#include "change_history.h"

namespace {

using nlohmann::json;

// A change of generation g that took `blocks` blocks.
view::ChangeRecord change(uint64_t g, int blocks = 1) {
    view::ChangeRecord record{g, 1000, {}};
    record.change.blocks_taken.resize(static_cast<size_t>(blocks));
    std::iota(record.change.blocks_taken.begin(), record.change.blocks_taken.end(), 0);
    record.change.clauses = {"blocks taken"};
    return record;
}

std::vector<uint64_t> generations(const view::ChangeHistory &history, uint64_t since) {
    const json doc = json::parse(history.text_since(since, 999));
    std::vector<uint64_t> list;
    for (const json &c : doc["changes"]) list.push_back(c["generation"]);
    return list;
}

TEST(ViewHistory, KeepsTheNewestChangesUpToTheirNumber) {
    view::ChangeHistory history;
    EXPECT_EQ(json::parse(history.text_since(0, 1)), json({{"changes", json::array()}, {"generation", 1}}));
    for (uint64_t g = 2; g < 2 + view::kHistoryChanges + 50; ++g) history.add(change(g));
    EXPECT_EQ(history.size(), view::kHistoryChanges);
    const std::vector<uint64_t> kept = generations(history, 0);
    ASSERT_EQ(kept.size(), view::kHistoryChanges);
    EXPECT_EQ(kept.front(), 52u);
    EXPECT_EQ(kept.back(), 251u);
    EXPECT_EQ(generations(history, 249), (std::vector<uint64_t>{250, 251}));
    EXPECT_EQ(generations(history, 251), std::vector<uint64_t>{});
    const json last = json::parse(history.text_since(250, 251))["changes"][0];
    EXPECT_EQ(last["blocks_taken"], json({0}));
    EXPECT_EQ(last["summary"], "blocks taken");
}

// Changes that each take most of the volume: far fewer are kept, within
// the size, and one larger than it all is still kept as the newest.
TEST(ViewHistory, KeepsTheNewestChangesUpToTheirSize) {
    view::ChangeHistory history;
    for (uint64_t g = 2; g < 100; ++g) {
        history.add(change(g, 15000));
        ASSERT_LE(history.bytes(), view::kHistoryBytes);
    }
    EXPECT_LT(history.size(), 60u);
    EXPECT_GT(history.size(), 10u);
    EXPECT_EQ(generations(history, 0).back(), 99u);

    history.add(change(100, 1000000));
    EXPECT_EQ(generations(history, 0), std::vector<uint64_t>{100});
    history.add(change(101));
    EXPECT_EQ(generations(history, 0), std::vector<uint64_t>{101});
}

}  // namespace
