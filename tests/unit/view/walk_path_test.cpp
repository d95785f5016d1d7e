// How the view finds a path (model/path_walk.h) against how the shell does:
// the same working directory and text given to the engine's stat and to the
// walk name the same inode, by the same absolute text; and the walk tells
// where it found each component.
#include <gtest/gtest.h>

#include "model/path_walk.h"
#include "model/volume_model.h"
#include "support/volume.h"

namespace simfs {

namespace {

const std::string kLong = "a-name-that-is-longer-than-twenty-nine-bytes";

// /docs/a, /docs/sub/n, a long name in /docs, and the file /f.
struct Tree : Volume {
    Tree() {
        mkdir("/docs/sub/deep");
        touch("/docs/a", 1);
        touch("/docs/sub/n", 1);
        touch("/docs/" + kLong, 1);
        touch("/f", 1);
    }
};

struct Asked {
    const char *cwd;
    std::string path;
};

TEST(ViewWalk, FindsWhatTheShellFinds) {
    Tree v;
    const auto m = model::VolumeModel::decode(v.image().bytes);
    const Asked cases[] = {
        {"/", "docs/a"},
        {"/docs", "a"},
        {"/docs", "./a"},
        {"/docs", "../docs/a"},
        {"/docs/sub", "../a"},
        {"/docs/sub", "../../f"},
        {"/docs/sub/deep", "../../../../f"},
        {"/docs/sub", "n/.."},
        {"/", ".."},
        {"/", "../f"},
        {"/", "a/../../f"},
        {"/", "/docs/sub/../a"},
        {"/", "//docs///a"},
        {"/", "/docs/a/"},
        {"/", "/docs/./a"},
        {"/docs", kLong},
        {"/docs", kLong + "-and-more"},
        {"/", "/docs/" + kLong.substr(0, 29)},
        {"/docs", kLong.substr(0, 28)},
        {"/", "/f/x"},
        {"/", "/nothing/a"},
        {"/", "/docs/missing"},
        {"/", ""},
        {"/docs", ""},
        {"/docs", "."},
        {"/", "/.."},
        {"/", "docs//../f"},
        {"/", std::string("/docs/a\0b", 9)},
    };
    for (const Asked &c : cases) {
        const std::string where = std::string(c.cwd) + " + '" + c.path + "'";
        ASSERT_TRUE(v.fs().change_dir(c.cwd).done()) << where;
        const Outcome shell = v.fs().show_stat(c.path);
        const model::PathWalk walk = model::walk_path(*m, c.path, c.cwd);
        EXPECT_EQ(walk.inode, shell.done() ? shell.id : -1) << where << ": " << walk.error;
        EXPECT_EQ(walk.error.empty(), shell.done()) << where;
        if (shell.done()) {
            EXPECT_EQ(walk.absolute, shell.path) << where;
        }
    }
    ASSERT_TRUE(v.fs().change_dir("/").done());
}

TEST(ViewWalk, TellsWhereEachComponentWasFound) {
    Tree v;
    const vol::Image image = v.image();
    const auto m = model::VolumeModel::decode(image.bytes);
    const model::PathWalk walk = model::walk_path(*m, "sub/../" + kLong + "-and-more", "/docs");
    EXPECT_EQ(walk.absolute, "/docs/" + kLong + "-and-more");
    ASSERT_EQ(walk.steps.size(), 2u);
    const int docs = image.lookup("/docs");
    EXPECT_EQ(walk.steps[0].dir, 0);
    EXPECT_EQ(walk.steps[0].name, "docs");
    EXPECT_EQ(walk.steps[0].block, image.block_list(0)[0]);
    EXPECT_EQ(walk.steps[0].slot, 2);
    EXPECT_EQ(walk.steps[0].inode, docs);
    EXPECT_EQ(walk.steps[1].dir, docs);
    EXPECT_EQ(walk.steps[1].stored, kLong.substr(0, 29));
    EXPECT_EQ(walk.steps[1].block, image.block_list(docs)[0]);
    EXPECT_EQ(walk.steps[1].slot, 4);  // ., .., sub, a, then the long name
    EXPECT_EQ(walk.inode, image.lookup("/docs/" + kLong.substr(0, 29)));

    // A name that is not there: every block of the directory was read.
    const model::PathWalk missing = model::walk_path(*m, "/docs/nothing");
    ASSERT_EQ(missing.steps.size(), 2u);
    EXPECT_EQ(missing.steps[1].block, -1);
    const std::vector<int16_t> blocks_of_docs = image.block_list(docs);
    EXPECT_EQ(missing.steps[1].scanned, std::vector<int>(blocks_of_docs.begin(), blocks_of_docs.end()));
    EXPECT_EQ(missing.error, "no entry 'nothing' in directory inode " + std::to_string(docs));
    const model::PathWalk above = model::walk_path(*m, "../f");
    EXPECT_EQ(above.absolute, "");
    EXPECT_EQ(above.inode, 0);
    EXPECT_EQ(above.note,
              "the text cannot be folded, a '..' in '/../f' having no name before it: it is taken as the root "
              "(cd refuses it)");

    // The model's lookup is the walk: the long name typed longer is found.
    EXPECT_EQ(m->lookup("/docs/" + kLong), walk.inode);
}

}  // namespace

}  // namespace simfs
