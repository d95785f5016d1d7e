// The history of changes the view keeps: the newest, bounded by number and
// by size, each with the undo that takes the image back to the state before it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>

#include "change_history.h"

namespace simfs {

namespace {

using model::ImageVersion;
using nlohmann::json;

// A change of generation g that took `blocks` blocks.
view::ChangeRecord change(uint64_t g, int blocks = 1) {
    view::ChangeRecord record{g, 1000, {}, "touch /f 1", "shell", "done", false};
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

// The image after `step` changes of a run in which change k writes the
// letter 'a' + k over the first bytes of piece 600 + k.
std::shared_ptr<const ImageVersion> image_after(int step) {
    auto version = std::make_shared<ImageVersion>();
    ImageVersion::Piece piece{};
    for (int k = 0; k < step; ++k) {
        piece.fill(static_cast<char>('a' + k));
        version->set_piece(600 + k, piece.data());
    }
    return version;
}

TEST(ViewHistory, KeepsTheNewestChangesUpToTheirNumber) {
    view::ChangeHistory history;
    EXPECT_EQ(json::parse(history.text_since(0, 1)),
              json({{"changes", json::array()}, {"generation", 1}, {"oldest", 1}}));
    for (uint64_t g = 2; g < 2 + view::kHistoryChanges + 50; ++g) history.add(change(g), {});
    EXPECT_EQ(history.size(), view::kHistoryChanges);
    const std::vector<uint64_t> kept = generations(history, 0);
    ASSERT_EQ(kept.size(), view::kHistoryChanges);
    EXPECT_EQ(kept.front(), 52u);
    EXPECT_EQ(kept.back(), 51u + view::kHistoryChanges);
    EXPECT_EQ(generations(history, kept.back() - 2), (std::vector<uint64_t>{kept.back() - 1, kept.back()}));
    EXPECT_EQ(generations(history, kept.back()), std::vector<uint64_t>{});
    const json last = json::parse(history.text_since(kept.back() - 1, kept.back()))["changes"][0];
    EXPECT_EQ(last["blocks_taken"], json({0}));
    EXPECT_EQ(last["summary"], "blocks taken");
    EXPECT_EQ(last["command"], "touch /f 1");
    EXPECT_EQ(last["source"], "shell");
}

// Changes whose undo holds most of the volume: far fewer are kept, within
// the size, and one larger than it all is kept as the newest without its undo.
TEST(ViewHistory, KeepsTheNewestChangesUpToTheirSize) {
    view::ChangeHistory history;
    ImageVersion::Piece piece{};
    piece.fill('x');
    auto undo_of_pieces = [&](int n) {
        view::Undo undo;
        undo.file_size = layout::kImageSize;
        auto shared = std::make_shared<const ImageVersion::Piece>(piece);
        for (int k = 0; k < n; ++k) undo.pieces.emplace_back(600 + k, shared);
        return undo;
    };
    for (uint64_t g = 2; g < 100; ++g) {
        history.add(change(g), undo_of_pieces(1000));
        ASSERT_LE(history.bytes(), view::kHistoryBytes);
    }
    EXPECT_LT(history.size(), 20u);
    EXPECT_GT(history.size(), 5u);
    EXPECT_EQ(generations(history, 0).back(), 99u);
    EXPECT_EQ(history.oldest_state(99), 99u - history.size());

    history.add(change(100), undo_of_pieces(15000));
    EXPECT_EQ(generations(history, 0), std::vector<uint64_t>{100});
    EXPECT_EQ(history.oldest_state(100), 100u);  // its undo could not be kept
    EXPECT_LE(history.bytes(), view::kHistoryBytes);
    history.add(change(101), undo_of_pieces(1));
    EXPECT_EQ(generations(history, 0), (std::vector<uint64_t>{100, 101}));
    EXPECT_EQ(history.oldest_state(101), 100u);
}

// Every state kept is the image now with the later undos put back, byte for
// byte, and shares the pieces it did not change.
TEST(ViewHistory, TakesTheImageBackToAnyStateKept) {
    view::ChangeHistory history;
    for (int step = 1; step <= 6; ++step) {
        const auto before = image_after(step - 1), after = image_after(step);
        history.add(change(static_cast<uint64_t>(step) + 1), view::undo_of(*before, layout::kImageSize, *after));
    }
    const auto now = image_after(6);
    EXPECT_EQ(history.oldest_state(7), 1u);
    for (uint64_t g = 1; g <= 7; ++g) {
        long long size = 0;
        const auto version = history.version_at(g, 7, now, layout::kImageSize, size);
        ASSERT_TRUE(version) << g;
        EXPECT_EQ(size, layout::kImageSize);
        const auto expected = image_after(static_cast<int>(g) - 1);
        for (int k = 0; k < ImageVersion::kPieces; ++k) ASSERT_TRUE(version->same_piece(*expected, k)) << g << " " << k;
        EXPECT_TRUE(version->shares_piece(*now, 0));
    }
    long long size = 0;
    EXPECT_FALSE(history.version_at(0, 7, now, layout::kImageSize, size));
    EXPECT_FALSE(history.version_at(8, 7, now, layout::kImageSize, size));
}

// A story is kept deflated: the steps of a long command say a few lines again
// and again, and the history keeps what it could not keep whole.
TEST(ViewHistory, KeepsAStoryPackedAndGivesItBackWhole) {
    std::string story;
    for (int i = 0; story.size() < view::kHistoryBytes + 1000; ++i)
        story += "[释放 INode] freed inode " + std::to_string(i % 8192) + "\n" + std::string(1, static_cast<char>(i));
    const std::string packed = view::packed_story(story);
    EXPECT_LT(packed.size(), story.size() / 4);
    EXPECT_EQ(view::unpacked_story(packed), story);
    EXPECT_EQ(view::packed_story(""), "");
    EXPECT_EQ(view::unpacked_story(""), "");
    EXPECT_EQ(view::unpacked_story(packed.substr(0, packed.size() / 2)), "");  // cut short: nothing

    view::ChangeHistory history;
    history.add(change(2), {}, packed);
    EXPECT_EQ(view::unpacked_story(history.story_of(2)), story);
}

}  // namespace

}  // namespace simfs
