// The view's HTTP API against a server on a free port of 127.0.0.1, over
// volumes made by the engine in the same process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "format/image_lock.h"
#include "support/sample_volume.h"
#include "support/served.h"
#include "support/hot_journal.h"
#include "support/image_bytes.h"
#include "support/volume.h"
#include "view_server.h"

namespace simfs {

namespace {

using image_bytes::write_file;
using nlohmann::json;

TEST(ViewHttp, DocumentsMatchTheImage) {
    Sample v;
    // Read before the server starts, with no command run afterwards, so this image and the served
    // documents describe the same state.
    const vol::Image image = v.image();
    Served served(cwd_file("file.sys"));
    const json summary = served.get_json("/api/summary");
    EXPECT_EQ(summary["blocks_total"], 15868);
    EXPECT_EQ(summary["blocks_free"], image.super().avail_block_num);
    EXPECT_EQ(summary["inodes_total"], 8192);
    EXPECT_EQ(summary["inodes_free"], image.super().avail_inode_num);
    // The first state read is generation 1; each change taken up later adds one.
    EXPECT_EQ(summary["generation"], 1);
    EXPECT_EQ(summary["status"], "current");

    const int a = image.lookup("/docs/a"), big = image.lookup("/big");
    const json blocks = served.get_json("/api/blocks");
    // These sizes are asserted, not just expected, because the lines below index both arrays by
    // block number.
    ASSERT_EQ(blocks["roles"].size(), 15868u);
    ASSERT_EQ(blocks["owners"].size(), 15868u);
    for (int16_t b : image.block_list(big)) ASSERT_EQ(blocks["roles"][b], "data");
    for (int16_t b : image.address_blocks(big)) EXPECT_EQ(blocks["roles"][b], "address");
    EXPECT_EQ(blocks["roles"][0], "dentries");
    EXPECT_EQ(blocks["roles"][15000], "free");
    EXPECT_EQ(blocks["owners"][image.block_list(a)[0]], a);
    // An owner of -1 goes with a block that belongs to no inode.
    EXPECT_EQ(blocks["owners"][15000], -1);

    // /b and /docs/a are two names of one inode, so asking by either name or by number must give
    // the same document, with a link count of 2.
    const json by_path = served.get_json("/api/path?p=/b");
    EXPECT_EQ(by_path, served.get_json("/api/inode/" + std::to_string(a)));
    EXPECT_EQ(by_path["id"], a);
    EXPECT_EQ(by_path["type"], "f");
    // Three blocks of 1024 bytes.
    EXPECT_EQ(by_path["size"], 3072);
    EXPECT_EQ(by_path["link_count"], 2);
    EXPECT_EQ(by_path["names"], json({"/docs/a", "/b"}));
    EXPECT_EQ(by_path["blocks"].get<std::vector<int16_t>>(), image.block_list(a));
    const json big_doc = served.get_json("/api/path?p=/big");
    EXPECT_EQ(big_doc["blocks"].get<std::vector<int16_t>>(), image.block_list(big));
    EXPECT_EQ(big_doc["address_blocks"].get<std::vector<int16_t>>(), image.address_blocks(big));

    // The second block in the file's list, so the index expected below is 1: positions count from
    // 0.
    const int16_t second = image.block_list(big)[1];
    const json block = served.get_json("/api/block/" + std::to_string(second));
    EXPECT_EQ(block["role"], "data");
    EXPECT_EQ(block["owner"], big);
    EXPECT_EQ(block["index"], 1);
    EXPECT_EQ(block["paths"], json({"/big"}));
    std::string hex;
    // The bytes are taken as unsigned char so that the shift gives 0 to 15 and stays inside the
    // digits; a signed byte above 127 would give a negative index. The high half comes first: byte
    // 167 becomes a7.
    for (unsigned char c : image.block(second)) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(block["hex"], hex);
    const json dir_block = served.get_json("/api/block/" + std::to_string(image.block_list(image.lookup("/docs"))[0]));
    // A directory block has 32 slots, and free ones are told too: slot 2 holds the file, while
    // slot 3 reads as inode -1 with the name "unknown".
    ASSERT_EQ(dir_block["slots"].size(), 32u);
    EXPECT_EQ(dir_block["slots"][2], json({a, "a"}));
    EXPECT_EQ(dir_block["slots"][3], json({-1, "unknown"}));

    const json tree = served.get_json("/api/tree");
    std::vector<std::string> paths;
    for (const json &node : tree) paths.push_back(node["path"]);
    // A directory is followed by what it holds before its next sibling, so /docs/a comes ahead of
    // /b. The file with two names has a row under each of them.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/docs", "/docs/a", "/b", "/big"}));
    EXPECT_EQ(served.get_json("/api/findings")["problems"], json::array());
    const auto [status, page] = served.get("/");
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("<canvas id=\"block-map\""), std::string::npos);
}

TEST(ViewHttp, BadRequestsGetJsonErrors) {
    Sample v;
    Served served(cwd_file("file.sys"));
    // 400 is for a value that cannot be read as a number or an absolute path, 404 for a readable
    // one that names nothing. So -1, 8192 and 15868 (one past the last inode and the last block)
    // give 404, while 99999999999, which does not fit an int, gives 400.
    const std::pair<const char *, int> cases[] = {
        {"/api/inode/abc", 400},
        {"/api/inode/1e3", 400},
        {"/api/inode/-1", 404},
        {"/api/inode/8192", 404},
        {"/api/inode/99999999999", 400},
        {"/api/block/15868", 404},
        {"/api/block/", 400},
        {"/api/path", 400},
        {"/api/path?p=docs", 400},
        {"/api/path?p=/missing", 404},
        {"/api/path?p=/b/x", 404},
        {"/api/changes?since=x", 400},
        {"/api/nothing", 404},
        {"/file.sys", 404},
        {"/../../etc/passwd", 404},
        {"/api/inode/%2e%2e%2ffile.sys", 404},
    };
    for (const auto &[path, expected] : cases) {
        const auto [status, body] = served.get(path);
        EXPECT_EQ(status, expected) << path;
        // With exceptions turned off, a body that is not JSON parses to a discarded value, and the
        // next line reports it along with its path.
        const json doc = json::parse(body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << path << ": " << body;
        EXPECT_TRUE(doc.contains("error")) << path << ": " << body;
    }
}

TEST(ViewHttp, ChangesFollowCommands) {
    Sample v;
    Served served(cwd_file("file.sys"));
    // refresh returns true when it has taken up a new state, and false when the one on show stays.
    EXPECT_FALSE(served.server().refresh());  // nothing changed
    v.touch("/new", 2);
    EXPECT_TRUE(served.server().refresh());
    v.rm("/new");
    EXPECT_TRUE(served.server().refresh());
    // Generation 1 at the start and one more for each of the two refreshes that found a change.
    // Without the refresh between touch and rm, the view would not have seen the file in between.
    EXPECT_EQ(served.get_json("/api/summary")["generation"], 3);
    // The bound is exclusive: since=1 gives the changes that led to generations 2 and 3.
    const json all = served.get_json("/api/changes?since=1");
    EXPECT_EQ(all["generation"], 3);
    ASSERT_EQ(all["changes"].size(), 2u);
    EXPECT_EQ(all["changes"][0]["generation"], 2);
    // The first 29 characters end in the middle of the name /new, so the rest of the summary is
    // left open.
    EXPECT_EQ(all["changes"][0]["summary"].get<std::string>().substr(0, 29), "inode 4 taken as the file /ne");
    // The sample uses four inodes, 0 to 3: the root, /docs, the file with two names, and /big. The
    // next one taken is therefore 4.
    EXPECT_EQ(all["changes"][0]["inodes_taken"], json({4}));
    EXPECT_EQ(all["changes"][1]["inodes_freed"], json({4}));
    EXPECT_EQ(all["changes"][0]["command"], "");  // the engine alone tells nobody
    EXPECT_EQ(all["changes"][0]["steps"], false);
    EXPECT_EQ(served.get_json("/api/changes?since=2")["changes"].size(), 1u);
}

// A page that shows generation G asks what changed since: the entries of
// the blocks, inodes and rows the change touched, and nothing else; or, for
// a G no longer kept or a change that damaged the volume, to load the
// documents whole.
TEST(ViewHttp, ADeltaTellsWhatChangedOrAsksForTheWhole) {
    Sample v;
    Served served(cwd_file("file.sys"));
    v.touch("/docs/n", 2);
    ASSERT_TRUE(served.server().refresh());
    const json d = served.get_json("/api/delta?since=1");
    EXPECT_EQ(d["whole"], false);
    EXPECT_EQ(d["generation"], 2);
    EXPECT_EQ(d["history"]["changes"].size(), 1u);
    const int n = v.image().lookup("/docs/n");
    const std::vector<int16_t> list = v.image().block_list(n);
    const json blocks = served.get_json("/api/blocks");
    std::vector<int16_t> told;
    for (const json &b : d["blocks"]) {
        const int id = b[0];
        told.push_back(static_cast<int16_t>(id));
        // A row of the delta must repeat what the whole map says about that block, or a page that
        // patches its copy would drift from one that loads it anew. Kinds come as one string with
        // a character per block, so the character is turned into a string to compare.
        EXPECT_EQ(json({id, blocks["roles"][id], std::string(1, blocks["kinds"].get<std::string>()[id]),
                        blocks["owners"][id], blocks["index"][id], 1}),
                  b);
    }
    EXPECT_EQ(told, list);  // the entry block of /docs changed bytes, not its entry in the map
    // The size of 2048 is the two blocks of 1024 bytes that touch asked for.
    EXPECT_EQ(d["inodes"], json::parse(R"([[)" + std::to_string(n) + R"(,"f","f",2048,1,2,["/docs/n"]]])"));
    ASSERT_EQ(d["tree"].size(), 1u);
    EXPECT_EQ(d["tree"][0]["insert"][0]["path"], "/docs/n");
    // A page that is up to date gets an empty delta. One that names a generation the server has
    // not reached is told to load everything, and a request without since is an error.
    EXPECT_EQ(served.get_json("/api/delta?since=2")["tree"].size(), 0u);  // nothing since
    EXPECT_EQ(served.get_json("/api/delta?since=99")["whole"], true);
    EXPECT_EQ(served.get("/api/delta").first, 400);

    // A record made to name a block of another file.
    const std::string path = cwd_file("twice.sys");
    std::string image = v.image().bytes;
    write_file(path, image);
    // Started while the copy is still sound, so that the damage arrives as the change from
    // generation 1 to 2 and not as the first state.
    Served damaged(path);
    // Overwrites the first direct address of /docs/n with the first block of /big, which leaves
    // one block claimed by two files.
    layout::put16(&image[layout::inode_offset(n) + layout::inode_direct_at(0)], v.image().block_list(v.image().lookup("/big"))[0]);
    write_file(path, image);
    ASSERT_TRUE(damaged.server().refresh());
    EXPECT_EQ(damaged.get_json("/api/delta?since=1")["whole"], true);
}

// Every route answers for the state after each kept change, as the volume
// was then; the before and after of a change tell it field by field.
TEST(ViewHttp, EveryRouteAnswersForAKeptStateOfThePast) {
    Sample v;
    Served served(cwd_file("file.sys"));
    // Kept for the byte comparison below. Generation 1 is this state, 2 has /n added, and 3 has /m
    // as well.
    const std::string first = v.image().bytes;
    v.touch("/n", 1);
    ASSERT_TRUE(served.server().refresh());
    v.mkdir("/m");
    ASSERT_TRUE(served.server().refresh());
    const vol::Image now = v.image();
    const int n = now.lookup("/n");
    for (const char *route :
         {"/api/summary", "/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps", "/api/inode/0",
          "/api/block/0", "/api/path?p=/", "/api/walk?p=docs", "/api/changes"})
        for (int g = 1; g <= 3; ++g) {
            // A route that already has a query takes the generation after an ampersand, the others
            // after a question mark.
            const std::string path = std::string(route) +
                                     (std::string(route).find('?') == std::string::npos ? "?" : "&") +
                                     "at=" + std::to_string(g);
            EXPECT_EQ(served.get(path).first, 200) << path;
        }
    EXPECT_TRUE(served.server().state_at(1)->model->image().bytes() == first);
    // 5 is the three blocks of /docs/a and one entry block each for / and /docs. A file of 600
    // blocks needs 3 address blocks: 10 addresses are direct, 512 go through the single one, and
    // the last 78 through the double one and its first child.
    EXPECT_EQ(served.get_json("/api/summary?at=1")["blocks_free"], 15868 - 5 - 600 - 3);
    // An answer about the past still names the newest generation.
    EXPECT_EQ(served.get_json("/api/summary?at=1")["latest"], 3);
    EXPECT_EQ(served.get("/api/path?p=/n&at=1").first, 404);
    EXPECT_EQ(served.get_json("/api/path?p=/n&at=2")["id"], n);
    EXPECT_EQ(served.get("/api/path?p=/m&at=2").first, 404);
    EXPECT_EQ(served.get_json("/api/walk?p=n&cwd=/&at=2")["inode"], n);
    // A walk that ends at a missing name still answers with a document, in which the inode is
    // null; /api/path answers 404 for the same state.
    EXPECT_EQ(served.get_json("/api/walk?p=n&at=1")["inode"], nullptr);
    // The list stops at the state asked for, so the change that made generation 3 is not in it.
    EXPECT_EQ(served.get_json("/api/changes?at=2")["changes"].size(), 1u);
    EXPECT_EQ(served.get_json("/api/changes")["oldest"], 1);
    // Generations 0 and 4 lie on either side of the kept range of 1 to 3. A diff for generation 1
    // is 404 because no change led to the first state. A number that cannot be read, a required
    // parameter left out and a relative cwd are 400.
    for (const auto &[path, status] : std::vector<std::pair<std::string, int>>{{"/api/summary?at=4", 404},
                                                                               {"/api/summary?at=0", 404},
                                                                               {"/api/blocks?at=x", 400},
                                                                               {"/api/diff", 400},
                                                                               {"/api/diff?g=1", 404},
                                                                               {"/api/walk", 400},
                                                                               {"/api/walk?p=a&cwd=docs", 400}}) {
        const auto [got, body] = served.get(path);
        EXPECT_EQ(got, status) << path;
        EXPECT_TRUE(json::parse(body).contains("error")) << path << ": " << body;
    }

    const json diff = served.get_json("/api/diff?g=2");
    // A row is the number of the bit, its value before and its value after: the inode of /n went
    // from free to taken.
    EXPECT_EQ(diff["inode_bits"], json({{n, 0, 1}}));
    EXPECT_EQ(diff["super"][0]["field"], "avail_block_num");
    ASSERT_EQ(diff["records"].size(), 1u);
    EXPECT_EQ(diff["records"][0]["inode"], n);
    bool sized = false;
    // The field is looked for by name among those that changed, so its place in the list does not
    // matter. One block makes the size go from 0 to 1024.
    for (const json &f : diff["records"][0]["fields"])
        sized |= f["name"] == "file_size" && f["before"] == 0 && f["after"] == 1024;
    EXPECT_TRUE(sized) << diff["records"][0].dump();
    ASSERT_EQ(diff["slots"].size(), 1u);
    // The new entry went into a free slot, which is why the state before reads -1 and "unknown".
    EXPECT_EQ(diff["slots"][0]["after"], json({n, "n"}));
    EXPECT_EQ(diff["slots"][0]["before"], json({-1, "unknown"}));
    EXPECT_EQ(diff["change"]["generation"], 2);
}

// The anatomy of a file at each edge of the address kinds, with its counts.
TEST(ViewHttp, AnInodesAnatomyCountsItsAddresses) {
    // Ten addresses are direct and an address block holds 512. So 10 is the last size without an
    // address block, 11 the first with one, 522 fills the single one, and 523 is the first to need
    // the double one. 1035 is 522 + 513: it fills the double one's first child and puts one
    // address in the second.
    Volume v;
    for (int blocks : {0, 10, 11, 522, 523, 1035})
        v.touch("/e" + std::to_string(blocks), static_cast<unsigned short>(blocks));
    Served served(cwd_file("file.sys"));
    for (int blocks : {0, 10, 11, 522, 523, 1035}) {
        const json doc = served.get_json("/api/path?p=/e" + std::to_string(blocks));
        const json &tree = doc["address_tree"];
        int direct = 0;
        // An unused direct address is given as -1.
        for (const json &b : tree["direct"]) direct += b != -1;
        EXPECT_EQ(direct, std::min(blocks, 10)) << blocks;
        // A part the file does not need is null and counts as 0. The clamp gives 1 for 11 blocks
        // and stays at 512 from 522 blocks on.
        EXPECT_EQ(tree["single"].is_null() ? 0 : tree["single"]["used"].get<int>(), std::clamp(blocks - 10, 0, 512))
            << blocks;
        // Counts the data blocks reached through the double address block: 1 for 523 blocks and
        // 513 for 1035.
        EXPECT_EQ(tree["double"].is_null() ? 0 : tree["double"]["blocks"].get<int>(), std::max(blocks - 522, 0))
            << blocks;
        if (blocks == 1035) {
            EXPECT_EQ(tree["double"]["used"], 2);
            EXPECT_EQ(tree["double"]["children"][1]["used"], 1);
            // The 512 addresses of the full child are told as a single run, whose last entry is
            // 511 counted from 0.
            EXPECT_EQ(tree["double"]["children"][0]["runs"].size(), 1u);
            EXPECT_EQ(tree["double"]["children"][0]["runs"][0]["to"], 511);
        }
        // Asserted because the lines below read the field at position 3.
        ASSERT_EQ(doc["fields"].size(), 21u);
        EXPECT_EQ(doc["fields"][3]["name"], "file_size");
        EXPECT_EQ(doc["fields"][3]["at"], 4);
        EXPECT_EQ(doc["fields"][3]["value"], blocks * 1024);
    }
}

// While the writer holds byte 1 (a command is running), nothing is read.
TEST(ViewHttp, ReadsOnlyBetweenCommands) {
    Sample v;
    Served served(cwd_file("file.sys"), std::chrono::milliseconds(100));
    // Closing this descriptor ends the change begun through it, so it has to stay open until the
    // checks on the waiting state are done.
    const int writer = ::open("file.sys", O_RDWR);
    ASSERT_GE(writer, 0);
    image_lock::begin_change(writer);  // as a command does
    v.touch("/during", 1);
    // The bytes of the image have changed by now, but the view must not take them up: the status
    // turns to waiting and the generation stays at 1.
    EXPECT_FALSE(served.server().refresh());
    EXPECT_EQ(served.get_json("/api/summary")["status"], "waiting");
    EXPECT_EQ(served.get_json("/api/summary")["generation"], 1);
    ::close(writer);  // the command ends
    EXPECT_TRUE(served.server().refresh());
    EXPECT_EQ(served.get_json("/api/summary")["status"], "current");
    EXPECT_EQ(served.get_json("/api/path?p=/during")["size"], 1024);
}

// A command that holds byte 1 from before the view's first look: the page is
// answered (an empty volume saying why) until the image can be read.
TEST(ViewHttp, AnImageBusyAtTheFirstLookIsShownOnceItIsRead) {
    Sample v;
    // Taken before the server is made, so that its very first look finds the image busy.
    const int writer = ::open("file.sys", O_RDWR);
    ASSERT_GE(writer, 0);
    image_lock::begin_change(writer);  // as a command does
    Served served(cwd_file("file.sys"), std::chrono::milliseconds(50));
    const json summary = served.get_json("/api/summary");
    EXPECT_EQ(summary["status"], "waiting");
    // With nothing read yet, the map still has its full length, while even the root directory is
    // answered with 404.
    EXPECT_EQ(served.get_json("/api/blocks")["roles"].size(), static_cast<size_t>(layout::kDataBlocks));
    EXPECT_EQ(served.get("/api/path?p=/").first, 404);
    ::close(writer);
    EXPECT_TRUE(served.server().refresh());
    EXPECT_EQ(served.get_json("/api/summary")["status"], "current");
    EXPECT_EQ(served.get("/api/path?p=/").first, 200);
}

// A journal that holds entries means a command did not finish: the last
// whole state stays on show.
TEST(ViewHttp, AJournalKeepsTheLastWholeState) {
    Sample v;
    Served served(cwd_file("file.sys"));
    // The journal of a command that a death cut short, beside its image.
    const std::string hot = cut_short(v.fs(), [&] { v.touch("/half", 1); }).journal;
    // The journal as it stands once the commands are over. It has to be read before the next line
    // overwrites it, since putting it back is what ends the wait.
    const std::string dropped = read_file("file.sys-journal");
    write_file("file.sys-journal", hot);
    // The image already holds /half, as the last check shows, so it is the journal alone that
    // keeps the view on the older state.
    EXPECT_FALSE(served.server().refresh());
    EXPECT_EQ(served.get_json("/api/summary")["status"], "journal");
    EXPECT_EQ(served.get("/api/path?p=/half").first, 404);
    write_file("file.sys-journal", dropped);
    EXPECT_TRUE(served.server().refresh());
    EXPECT_EQ(served.get_json("/api/summary")["status"], "current");
    EXPECT_EQ(served.get("/api/path?p=/half").first, 200);
}

// An image that is not there is not clean: it is "missing" until a shell
// makes it, and again once it is gone, with the last state still shown.
TEST(ViewHttp, AMissingImageIsNotClean) {
    Sample v;
    const std::string later = cwd_file("later.sys");
    // The server starts on a path where there is no file yet and answers with an empty state.
    Served served(later);
    json summary = served.get_json("/api/summary");
    EXPECT_EQ(summary["status"], "missing");
    EXPECT_EQ(summary["clean"], false);
    EXPECT_EQ(served.server().absence(), later + " does not exist yet; it is shown once a shell makes it");
    EXPECT_EQ(served.get_json("/api/findings")["clean"], false);
    // A snapshot of a missing image must not claim to be clean in any of the documents it carries.
    EXPECT_EQ(view::snapshot_html(later).find("\"clean\":true"), std::string::npos);

    // Copying the sample's image here stands in for a shell that makes the volume.
    write_file(later, read_file("file.sys"));
    EXPECT_TRUE(served.server().refresh());
    summary = served.get_json("/api/summary");
    EXPECT_EQ(summary["status"], "current");
    EXPECT_EQ(summary["clean"], true);
    EXPECT_EQ(served.server().absence(), "");

    ASSERT_EQ(::unlink(later.c_str()), 0);
    // Losing the file is not a new state: refresh returns false and the generation stays at 2 (1
    // was the empty state, 2 the copy), while the status and the clean flag do change.
    EXPECT_FALSE(served.server().refresh());
    summary = served.get_json("/api/summary");
    EXPECT_EQ(summary["status"], "missing");
    EXPECT_EQ(summary["clean"], false);
    EXPECT_EQ(summary["generation"], 2);
    EXPECT_EQ(served.get("/api/path?p=/docs/a").first, 200);
}

TEST(ViewHttp, SnapshotInlinesTheVolume) {
    Sample v;
    const std::string html = view::snapshot_html(cwd_file("file.sys"));
    const std::string mark = "window.SIMFS_SNAPSHOT = ";
    // The data is what lies between the assignment and the end of its script element. Both
    // positions are asserted before they are used in arithmetic, since npos would make a
    // meaningless range.
    const size_t begin = html.find(mark), end = html.find(";</script>", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string data_text = html.substr(begin + mark.size(), end - begin - mark.size());
    // A browser ends a script element at its closing tag even inside a string, so the data must
    // not contain these two characters in a row. It still has to parse as JSON afterwards.
    EXPECT_EQ(data_text.find("</"), std::string::npos);
    const json data = json::parse(data_text);
    const int a = v.image().lookup("/docs/a");
    // The data is keyed by route, so the page finds in it the documents it would otherwise
    // request.
    EXPECT_EQ(data["/api/summary"]["status"], "snapshot");
    EXPECT_EQ(data["/api/inode/" + std::to_string(a)]["names"], json({"/docs/a", "/b"}));
    EXPECT_EQ(data["/api/blocks"]["roles"].size(), 15868u);
    EXPECT_TRUE(data.contains("/api/block/0"));
    EXPECT_FALSE(data.contains("/api/block/15000"));  // free blocks are left out
    // The page is whole: no file is fetched from the server it came from.
    EXPECT_EQ(html.find("src=\"app.js\""), std::string::npos);
    EXPECT_EQ(html.find("href=\"style.css\""), std::string::npos);
    EXPECT_NE(html.find("function drawBlocks()"), std::string::npos);
}

TEST(ViewHttp, OnlyLocalHostNamesAreAnswered) {
    Sample v;
    Served served(cwd_file("file.sys"));
    // The port and the case of the letters do not matter, and an IPv6 address stands in brackets.
    for (const char *host : {"127.0.0.1", "localhost:8080", "LOCALHOST", "[::1]:80"})
        EXPECT_EQ(served.get("/api/summary", {{"Host", host}}).first, 200) << host;
    // The name is compared whole: a local name with more text after it, or just a trailing dot, is
    // refused, and so is an empty one.
    for (const char *host : {"evil.example", "evil.example:8080", "127.0.0.1.evil.example", "localhost.", ""}) {
        const auto [status, body] = served.get("/api/summary", {{"Host", host}});
        EXPECT_EQ(status, 403) << host;
        EXPECT_NE(body.find("\"error\""), std::string::npos) << host;
    }
}

TEST(ViewHttp, APortInUseIsRefused) {
    Sample v;
    // Two servers over one image, so the port is all they compete for.
    view::ViewServer first(cwd_file("file.sys")), second(cwd_file("file.sys"));
    // Port 0 lets the system choose a free one, and bind returns the number chosen.
    const int port = first.bind(0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(second.bind(port), -1);
}

// A stop that comes before the server has begun to listen (Ctrl-C at the
// start) still ends it.
TEST(ViewHttp, AStopBeforeServingEndsIt) {
    Sample v;
    view::ViewServer server(cwd_file("file.sys"));
    ASSERT_GT(server.bind(0), 0);
    server.stop();
    // The interval of an hour is far longer than the wait below, so the test passes only if serve
    // sees the earlier stop and does not sleep through its interval first. It runs on another
    // thread so that this one can time it.
    auto served = std::async(std::launch::async, [&] { server.serve(std::chrono::hours(1)); });
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Damaged images are served whole: every route answers, in a document of a
// bounded size.
TEST(ViewHttp, DamagedImagesAreServed) {
    Sample v;
    const std::string clean = v.image().bytes;
    // A fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        std::string image = clean;
        // The 400 random bytes land in front of data block 700, and so not in the free space that
        // makes up most of the volume.
        for (int c = 0; c < 400; ++c) image[rng() % (layout::block_offset(700))] = static_cast<char>(rng());
        const std::string path = cwd_file("damaged.sys");
        // The last round also cuts the file to 5000 bytes, to cover an image that ends far too
        // early.
        write_file(path, round == 7 ? image.substr(0, 5000) : image);
        Served served(path);
        for (const char *route :
             {"/api/summary", "/api/blocks", "/api/inodes", "/api/tree", "/api/findings", "/api/bitmaps",
              "/api/inode/0", "/api/inode/3", "/api/block/0", "/api/block/5", "/api/path?p=/docs/a"}) {
            const auto [status, body] = served.get(route);
            // Damage may break the names that lead to /docs/a, so the path route may answer 404.
            // The other routes name an inode or block by a number in range, or the whole volume,
            // and must answer 200 whatever the bytes say.
            EXPECT_TRUE(status == 200 || (status == 404 && std::string(route).find("path") != std::string::npos))
                << "round " << round << " " << route << ": " << status;
            EXPECT_FALSE(json::parse(body, nullptr, false).is_discarded()) << route;
            // An address block of zeros names block 0 512 times: its entries are told once.
            EXPECT_LT(body.size(), 1u << 20) << "round " << round << " " << route;
        }
    }
}

}  // namespace

}  // namespace simfs
