// The channel from a writer to a watching view: a story told arrives whole;
// with no view, or a slow one, the writer never waits; each end takes only
// its own user or root at the other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "channel/story_channel.h"
#include "format/story.h"
#include "support/image_bytes.h"
#include "support/temp_dir.h"

namespace simfs {

namespace {

struct Image {
    dev_t device;
    ino_t inode;
};

Image an_image() {
    image_bytes::write_file("file.sys", "not even a volume: only its identity counts");
    struct stat st {};
    EXPECT_EQ(stat("file.sys", &st), 0);
    return {st.st_dev, st.st_ino};
}

story::Story a_story(int n) {
    story::Story s;
    s.command = "touch /f" + std::to_string(n) + " 1";
    s.started_ns = n;
    s.ended_ns = n + 1;
    s.steps.push_back({"block_taken",
                       "[可用块申请] ",
                       "[可用块申请] 新申请：5\n",
                       "[可用块申请] took block 5, the lowest free one\n",
                       {{story::Kind::write, 1024, 8, true, std::string(8, '\x01'), std::string(8, '\x03')}}});
    return s;
}

// A view listening for an image, and a writer that has found it.
class StoryChannelWithAView : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = an_image();
        std::string why;
        ASSERT_TRUE(inbox.open("file.sys", why)) << why;
        ASSERT_TRUE(teller.watched(image_.device, image_.inode));
    }
    TempDir dir_;
    Image image_{};
    story_channel::Inbox inbox;
    story_channel::Teller teller;
};

TEST_F(StoryChannelWithAView, AStoryToldArrivesWhole) {
    // A story larger than any message the socket could carry by itself.
    story::Story big = a_story(1);
    big.steps.resize(20000, big.steps[0]);
    EXPECT_TRUE(teller.tell(a_story(0)));
    EXPECT_TRUE(teller.tell(big));
    std::vector<story::Story> got = inbox.receive(2000);
    while (got.size() < 2) {
        const std::vector<story::Story> more = inbox.receive(2000);
        if (more.empty()) break;
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == a_story(0));
    EXPECT_TRUE(got[1] == big);
    EXPECT_EQ(inbox.ignored(), 0);
}

TEST(StoryChannel, WithNoViewTheWriterLooksAgainOnlyAfterAWhile) {
    TempDir dir;
    const Image image = an_image();
    constexpr int kWhile = 200;  // ms; a minute for the writer that must not look again yet
    story_channel::Teller patient(60000), teller(kWhile);
    EXPECT_FALSE(patient.watched(image.device, image.inode));
    EXPECT_FALSE(teller.watched(image.device, image.inode));
    EXPECT_FALSE(teller.tell(a_story(0)));
    story_channel::Inbox inbox;
    std::string why;
    ASSERT_TRUE(inbox.open(image.device, image.inode, why)) << why;
    // The view came after the look: it is seen at the next one, not before.
    EXPECT_FALSE(patient.watched(image.device, image.inode));
    std::this_thread::sleep_for(std::chrono::milliseconds(kWhile + 10));
    EXPECT_TRUE(teller.watched(image.device, image.inode));
    // Another image is looked for at once, and that view is not this one's.
    // The other image is a file of this test's own, so that no view of a test
    // running beside this one can be listening for it.
    image_bytes::write_file("other.sys", "another image");
    struct stat other {};
    ASSERT_EQ(stat("other.sys", &other), 0);
    EXPECT_FALSE(patient.watched(other.st_dev, other.st_ino));
}

// A view stopped and started again beside a running writer hears the next
// story: the writer notices the view it knew has gone before it tells.
TEST_F(StoryChannelWithAView, AViewStartedAgainHearsTheNextStory) {
    EXPECT_TRUE(teller.tell(a_story(0)));
    EXPECT_EQ(inbox.receive(2000).size(), 1u);
    inbox.close();
    story_channel::Inbox again;
    std::string why;
    ASSERT_TRUE(again.open("file.sys", why)) << why;
    ASSERT_TRUE(teller.watched(image_.device, image_.inode));
    EXPECT_TRUE(teller.tell(a_story(1)));
    const std::vector<story::Story> got = again.receive(2000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == a_story(1));
}

TEST(StoryChannel, OneViewListensForAnImage) {
    TempDir dir;
    an_image();
    story_channel::Inbox first, second;
    std::string why;
    ASSERT_TRUE(first.open("file.sys", why)) << why;
    EXPECT_FALSE(second.open("file.sys", why));
    EXPECT_EQ(why, "another view listens for this image's stories");
    EXPECT_FALSE(second.open("missing.sys", why));
    EXPECT_EQ(why, "missing.sys: No such file or directory");
}

// A view that reads nothing: every tell returns at once, the stories beyond
// what its queue holds are dropped, and those queued arrive whole afterwards.
TEST_F(StoryChannelWithAView, ASlowViewNeverStallsTheWriter) {
    int told = 0, dropped = 0;
    for (int i = 0; i < 3000; ++i) (teller.tell(a_story(i)) ? told : dropped) += 1;
    EXPECT_GT(told, 0);
    EXPECT_GT(dropped, 0);
    int received = 0;
    for (std::vector<story::Story> got; !(got = inbox.receive(500)).empty();) {
        for (const story::Story &s : got) EXPECT_TRUE(s == a_story(static_cast<int>(s.started_ns)));
        received += static_cast<int>(got.size());
    }
    EXPECT_EQ(received, told);
    // Once the view has caught up, stories get through again.
    EXPECT_TRUE(teller.tell(a_story(0)));
    EXPECT_EQ(inbox.receive(2000).size(), 1u);
}

// Runs body as the user nobody in a child process; its exit status, or -1.
template <typename Body>
int as_nobody(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoryChannel, EachEndTakesOnlyItsOwnUserOrRootAtTheOther) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user in a child";
    TempDir dir;
    const Image image = an_image();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // A view of another user: root's writer tells it nothing.
    const pid_t view = fork();
    if (view == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        story_channel::Inbox inbox;
        std::string why;
        if (!inbox.open(image.device, image.inode, why)) _exit(101);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(102);
        _exit(inbox.receive(0).empty() ? 0 : 103);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    story_channel::Teller teller;
    EXPECT_FALSE(teller.watched(image.device, image.inode));
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    int status = 0;
    waitpid(view, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A writer of another user: root's view ignores it.
    story_channel::Inbox inbox;
    std::string why;
    ASSERT_TRUE(inbox.open(image.device, image.inode, why)) << why;
    EXPECT_EQ(as_nobody([&] {
                  story_channel::Teller other;
                  return other.watched(image.device, image.inode) && other.tell(a_story(0)) ? 0 : 1;
              }),
              0);  // nobody may tell root's view: root is trusted
    EXPECT_TRUE(inbox.receive(500).empty());
    EXPECT_EQ(inbox.ignored(), 1);
}

}  // namespace

}  // namespace simfs
