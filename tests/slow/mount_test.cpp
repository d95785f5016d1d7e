// simfs-mount: the tree as POSIX calls see it, a long run of random
// operations against a copy in memory, and every refusal with its errno and
// the image unchanged after it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "channel/story_channel.h"
#include "check/checker.h"
#include "engine/file_system.h"
#include "support/image_bytes.h"
#include "support/mount.h"
#include "support/temp_dir.h"
#include "support/transcript.h"
#include "support/volume.h"

namespace simfs {

namespace {

// The errno of a call that returns -1 on failure; 0 when it succeeded.
int errno_of(long result) { return result < 0 ? errno : 0; }

long free_blocks_of(const std::string &point) {
    struct statvfs st {};
    return statvfs(point.c_str(), &st) == 0 ? static_cast<long>(st.f_bfree) : -1;
}

// open() for a test that wants only its outcome: a descriptor left open
// would keep the volume busy at unmount.
long open_closed(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd >= 0) close(fd);
    return fd;
}

void write_file(const std::string &path, const std::string &data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = open(path.c_str(), flags, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const ssize_t written = write(fd, data.data(), data.size());
    close(fd);  // before the check: an open file would keep the volume busy at the unmount
    ASSERT_EQ(written, static_cast<ssize_t>(data.size()));
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// A fresh image in a temporary directory, or the bytes of one made ready.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "FUSE cannot be used here";
    }
    void fresh_image() {
        StdoutCapture quiet;
        ShellFileSystem fs;
    }
    // An image made ready by the engine in a volume of its own, then copied here.
    void prepared_image(const std::function<void(Volume &)> &prepare) {
        image_bytes::write_file("file.sys", simfs::prepared_image(prepare));
    }
    std::unique_ptr<Mounted> mount(const std::vector<std::string> &options = {}) {
        auto m = std::make_unique<Mounted>("file.sys", dir_.path() + "/mnt", options);
        EXPECT_TRUE(m->up()) << "simfs-mount did not come up";
        return m;
    }
    TempDir dir_;
};

// A view that watches the image hears each change as an operation, with the
// engine's steps and its transfers; reads tell nothing.
TEST_F(MountTest, TellsAWatchingViewTheStoryOfEachChange) {
    fresh_image();
    story_channel::Inbox inbox;
    std::string why;
    ASSERT_TRUE(inbox.open("file.sys", why)) << why;
    auto m = mount();
    ASSERT_TRUE(m->up());
    ASSERT_EQ(mkdir(m->path("d").c_str(), 0755), 0);
    write_file(m->path("d/f"), "hello");
    EXPECT_EQ(names_in(m->path("d")).size(), 3u);
    ASSERT_EQ(rename(m->path("d/f").c_str(), m->path("d/g").c_str()), 0);
    EXPECT_EQ(errno_of(rmdir(m->path("d").c_str())), ENOTEMPTY);
    ASSERT_EQ(unlink(m->path("d/g").c_str()), 0);
    ASSERT_EQ(rmdir(m->path("d").c_str()), 0);
    ASSERT_EQ(m->unmount(), 0);

    std::vector<story::Story> stories;
    for (std::vector<story::Story> got; !(got = inbox.receive(200)).empty();)
        stories.insert(stories.end(), got.begin(), got.end());
    std::vector<std::string> told;
    for (const story::Story &s : stories) {
        EXPECT_EQ(s.source, story::Source::mount);
        told.push_back(s.command + " " + story::name_of(s.result));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"mkdir /d done", "create /d/f done", "write /d/f 0+5 done",
                                              "rename /d/f /d/g done", "rmdir /d refused", "unlink /d/g done",
                                              "rmdir /d done"}));
    ASSERT_EQ(stories.size(), 7u);
    EXPECT_EQ(stories[4].said, "rmdir /d: Directory not empty\n");
    // The engine's internals narrate as for the shell: mkdir takes an inode.
    std::vector<std::string> mkdir_steps;
    for (const story::Step &step : stories[0].steps) mkdir_steps.push_back(step.name);
    EXPECT_NE(std::find(mkdir_steps.begin(), mkdir_steps.end(), "inode_taken"), mkdir_steps.end());
    // The content is written into the block the write took, with its bytes.
    std::vector<story::Transfer> writes = stories[2].opening;
    for (const story::Step &step : stories[2].steps)
        writes.insert(writes.end(), step.transfers.begin(), step.transfers.end());
    EXPECT_NE(std::find_if(writes.begin(), writes.end(),
                           [](const story::Transfer &t) {
                               return t.kind == story::Kind::write && t.kept && t.after == "hello";
                           }),
              writes.end());
}

TEST_F(MountTest, ShowsTheRecordsAsPosixToolsExpect) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    ASSERT_EQ(mkdir(m->path("d").c_str(), 0755), 0);
    write_file(m->path("d/f"), std::string(1500, 'x'));
    for (const char *name : {"a", "b", "c"}) write_file(m->path(std::string("d/") + name), "");
    ASSERT_EQ(unlink(m->path("d/b").c_str()), 0);
    write_file(m->path("d/z"), "");  // takes the slot "b" left
    EXPECT_EQ(names_in(m->path("d")), (std::vector<std::string>{".", "..", "f", "a", "z", "c"}));

    struct stat root {
    }, dir{}, file{};
    ASSERT_EQ(stat(m->path("").c_str(), &root), 0);
    ASSERT_EQ(stat(m->path("d").c_str(), &dir), 0);
    ASSERT_EQ(stat(m->path("d/f").c_str(), &file), 0);
    EXPECT_EQ(root.st_ino, 8192u);  // inode 0, which directory listings would hide
    EXPECT_EQ(root.st_nlink, 3u);
    EXPECT_EQ(dir.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(dir.st_nlink, 2u);
    EXPECT_EQ(file.st_mode, S_IFREG | 0644);
    EXPECT_EQ(file.st_nlink, 1u);
    EXPECT_EQ(file.st_size, 1500);
    EXPECT_EQ(file.st_blocks, 4);
    EXPECT_EQ(file.st_uid, getuid());
    EXPECT_EQ(file.st_gid, getgid());

    struct statvfs fs {};
    ASSERT_EQ(statvfs(m->path("").c_str(), &fs), 0);
    EXPECT_EQ(fs.f_bsize, 1024u);
    EXPECT_EQ(fs.f_blocks, 16384u);
    EXPECT_EQ(fs.f_files, 8192u);
    EXPECT_EQ(fs.f_namemax, 29u);

    const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, m->path("d/f").c_str(), times, 0), 0);
    const unsigned long long free_blocks = fs.f_bfree, free_inodes = fs.f_ffree;
    ASSERT_EQ(m->unmount(), 0);

    const vol::Image image = vol::Image::load();
    const int id = image.lookup("/d/f");
    EXPECT_EQ(file.st_ino, static_cast<ino_t>(id));
    EXPECT_EQ(dir.st_ino, static_cast<ino_t>(image.lookup("/d")));
    EXPECT_EQ(image.inode(id).modify_time, 1000000);
    EXPECT_NE(image.inode(id).create_time, 1000000);
    EXPECT_EQ(image.super().avail_block_num, static_cast<int>(free_blocks));
    EXPECT_EQ(image.super().avail_inode_num, static_cast<int>(free_inodes));
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

ino_t ino_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t links_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST_F(MountTest, MovedDirectoryTakesItsDotDotAndLinkCountsAlong) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    for (const char *dir : {"a", "a/x", "a/x/inner", "b", "c"}) ASSERT_EQ(mkdir(m->path(dir).c_str(), 0755), 0);
    write_file(m->path("a/x/f"), "kept");
    ASSERT_EQ(rename(m->path("a/x").c_str(), m->path("b/y").c_str()), 0);
    EXPECT_EQ(links_of(m->path("a")), 2u);
    EXPECT_EQ(links_of(m->path("b")), 3u);
    EXPECT_EQ(ino_of(m->path("b/y/..")), ino_of(m->path("b")));
    EXPECT_EQ(read_file(m->path("b/y/f")), "kept");
    // Over an empty directory, which goes.
    const ino_t moved = ino_of(m->path("b/y"));
    ASSERT_EQ(rename(m->path("b/y").c_str(), m->path("c").c_str()), 0);
    EXPECT_EQ(ino_of(m->path("c")), moved);
    EXPECT_EQ(links_of(m->path("b")), 2u);
    EXPECT_EQ(links_of(m->path("")), 5u);  // ".", "..", and the ".." of a, b and c
    ASSERT_EQ(m->unmount(), 0);
    const vol::Image image = vol::Image::load();
    EXPECT_EQ(image.lookup("/c/inner/.."), image.lookup("/c"));
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// A file removed while a program still has it open lives on until it is
// closed: its inode is not handed to the next new file.
TEST_F(MountTest, RemovedOpenFileKeepsItsInodeUntilClosed) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    const int fd = open(m->path("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "still here", 10), 10);
    struct stat removed {};
    ASSERT_EQ(fstat(fd, &removed), 0);
    ASSERT_EQ(unlink(m->path("f").c_str()), 0);
    // On the image: in use, with no name, at link count 0, which tells it from damage.
    auto expect_removed_while_open = [&](const char *when) {
        const vol::Image image = vol::Image::load();
        EXPECT_TRUE(image.inode_used(static_cast<int>(removed.st_ino))) << when;
        EXPECT_EQ(image.inode(static_cast<int>(removed.st_ino)).links, 0) << when;
        EXPECT_EQ(image.lookup("/f"), -1) << when;
    };
    expect_removed_while_open("after the unlink");
    write_file(m->path("g"), "new file");
    struct stat fresh {};
    ASSERT_EQ(stat(m->path("g").c_str(), &fresh), 0);
    EXPECT_NE(fresh.st_ino, removed.st_ino);
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(std::string(buffer, 10), "still here");
    ASSERT_EQ(pwrite(fd, "STILL", 5, 0), 5);
    ASSERT_EQ(ftruncate(fd, 3000), 0);
    expect_removed_while_open("after a write and a truncate");
    close(fd);
    EXPECT_EQ(read_file(m->path("g")), "new file");
    ASSERT_EQ(m->unmount(), 0);
    const vol::Image image = vol::Image::load();
    EXPECT_EQ(image.used_inodes(), (std::vector<int>{0, image.lookup("/g")}));
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// A daemon that dies with files removed while open leaves them in use at
// link count 0; the next start, of simfs or of simfs-mount, frees them and
// says so, also when the death came in the middle of a write to one of them.
TEST_F(MountTest, FilesRemovedWhileOpenAreFreedAfterTheDaemonIsKilled) {
    std::mt19937 rng(20261221u);
    for (const char *restart : {"simfs", "simfs-mount"}) {
        SCOPED_TRACE(restart);
        fresh_image();
        auto m = mount();
        ASSERT_TRUE(m->up());
        write_file(m->path("kept"), "kept");
        std::vector<int> removed;
        for (const char *name : {"x", "y"}) {
            const int fd = open(m->path(name).c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, std::string(3000, 'r').data(), 3000, 0), 3000);
            ASSERT_EQ(unlink(m->path(name).c_str()), 0);
            removed.push_back(fd);
        }
        // One of them is being written when the daemon dies.
        std::thread writer([fd = removed[0]] {
            const std::string chunk(40000, 'w');
            for (off_t at = 0; pwrite(fd, chunk.data(), chunk.size(), at % (2 << 20)) > 0; at += 40000) {}
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        m->kill();
        writer.join();
        for (int fd : removed) close(fd);
        ASSERT_FALSE(check::check_image("file.sys").clean());

        const std::string freed = "[Init] 2 files removed while open were freed\n";
        if (std::string(restart) == "simfs") {
            const std::string out = masked(run_simfs("exit\n").out);
            const std::string undone = "[Init] An unfinished command was undone from file.sys-journal\n";
            const std::string loaded_after_undo = "[Init] File system already exists, loading ...\n" + undone +
                                                  "[Init] File system loaded successfully!\n";
            const std::string rest = freed + prompt("/") + kExitLine;
            EXPECT_TRUE(out == kLoaded + rest || out == loaded_after_undo + rest) << out;
        } else {
            auto again = mount();
            ASSERT_TRUE(again->up());
            ASSERT_TRUE(again->said(freed));
            EXPECT_TRUE(again->messages() == "simfs-mount: " + freed ||
                        again->messages() == "simfs-mount: [Init] An unfinished command was undone from " +
                                                 dir_.path() + "/file.sys-journal\nsimfs-mount: " + freed)
                << again->messages();
            EXPECT_EQ(read_file(again->path("kept")), "kept");
            ASSERT_EQ(again->unmount(), 0);
        }
        EXPECT_TRUE(check::check_image("file.sys").clean());
        const vol::Image image = vol::Image::load();
        EXPECT_EQ(image.used_inodes(), (std::vector<int>{0, image.lookup("/kept")}));
    }
}

// libfuse leaves O_TRUNC to the open itself: "printf > f", cp over a file and
// every editor that rewrites in place depend on it.
TEST_F(MountTest, OpenWithTruncateEmptiesTheFile) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    write_file(m->path("f"), "hello world\n");
    write_file(m->path("f"), "ab\n");  // O_WRONLY | O_CREAT | O_TRUNC
    EXPECT_EQ(read_file(m->path("f")), "ab\n");
    write_file(m->path("big"), std::string(30000, 'b'));
    const long free_with_big = free_blocks_of(m->path(""));
    const timespec long_past[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, m->path("big").c_str(), long_past, 0), 0);
    const time_t before = time(nullptr);
    const int fd = open(m->path("big").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_EQ(free_blocks_of(m->path("")), free_with_big + 31);  // 30 data blocks and the single-indirect one
    ASSERT_EQ(m->unmount(), 0);
    const vol::Image image = vol::Image::load();
    EXPECT_EQ(image.inode(image.lookup("/f")).size, 3);
    EXPECT_EQ(image.block_list(image.lookup("/f")).size(), 1u);
    EXPECT_EQ(image.block_list(image.lookup("/big")).size(), 0u);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// Each change of a directory's entries sets both its modification and its
// change time to the time of the change, in every directory it changes and
// in no other.
using Place = std::function<std::string(const char *)>;  // a path within the case's own directory

struct EntryChange {
    const char *what;
    std::function<long(const Place &)> act;
    std::vector<std::string> changed;  // of the case's directory "" and its "a" and "b"
};

const EntryChange kEntryChanges[] = {
    {"create", [](const Place &at) { return open_closed(at("a/new"), O_WRONLY | O_CREAT); }, {"a"}},
    {"mknod", [](const Place &at) { return mknod(at("a/node").c_str(), S_IFREG | 0644, 0); }, {"a"}},
    {"mkdir", [](const Place &at) { return mkdir(at("a/sub").c_str(), 0755); }, {"a"}},
    {"unlink", [](const Place &at) { return unlink(at("a/f").c_str()); }, {"a"}},
    {"rmdir", [](const Place &at) { return rmdir(at("a/empty").c_str()); }, {"a"}},
    {"link", [](const Place &at) { return link(at("a/f").c_str(), at("b/l").c_str()); }, {"b"}},
    {"rename in one directory", [](const Place &at) { return rename(at("a/f").c_str(), at("a/g").c_str()); }, {"a"}},
    {"rename into another", [](const Place &at) { return rename(at("a/f").c_str(), at("b/f").c_str()); }, {"a", "b"}},
    {"rename over a file", [](const Place &at) { return rename(at("a/f").c_str(), at("b/old").c_str()); }, {"a", "b"}},
    {"rename of a directory",
     [](const Place &at) { return rename(at("a/empty").c_str(), at("b/moved").c_str()); },
     {"a", "b"}},
    {"rename of a name onto another name of the same file",
     [](const Place &at) { return rename(at("a/f").c_str(), at("b/f-too").c_str()); },
     {}},
    {"write", [](const Place &at) { return truncate(at("a/f").c_str(), 5000); }, {}},
};

TEST_F(MountTest, DirectoryTimesFollowEachChangeOfTheirEntries) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    constexpr time_t kLongPast = 1000000;
    std::vector<std::pair<std::string, time_t>> shown;  // each directory, with its time after the change
    for (const EntryChange &change : kEntryChanges) {
        const std::string top = "case" + std::to_string(&change - kEntryChanges);
        const Place at = [&](const char *relative) { return m->path(top + "/" + relative); };
        ASSERT_EQ(mkdir(m->path(top).c_str(), 0755), 0);
        for (const char *dir : {"a", "b", "a/empty"}) ASSERT_EQ(mkdir(at(dir).c_str(), 0755), 0);
        write_file(at("a/f"), "f");
        ASSERT_EQ(link(at("a/f").c_str(), at("b/f-too").c_str()), 0);
        write_file(at("b/old"), "old");
        const timespec long_past[2] = {{0, UTIME_OMIT}, {kLongPast, 0}};
        for (const char *dir : {"", "a", "b"}) ASSERT_EQ(utimensat(AT_FDCWD, at(dir).c_str(), long_past, 0), 0);

        const time_t before = time(nullptr);
        ASSERT_EQ(errno_of(change.act(at)), 0) << change.what;
        const time_t after = time(nullptr);
        for (const char *dir : {"", "a", "b"}) {
            struct stat st {};
            ASSERT_EQ(stat(at(dir).c_str(), &st), 0);
            const bool changed = std::count(change.changed.begin(), change.changed.end(), dir) != 0;
            if (changed) {
                EXPECT_TRUE(st.st_mtime >= before && st.st_mtime <= after) << change.what << ": " << dir;
            } else {
                EXPECT_EQ(st.st_mtime, kLongPast) << change.what << ": " << dir;
            }
            EXPECT_EQ(st.st_ctime, st.st_mtime) << change.what << ": " << dir;
            shown.emplace_back("/" + top + (*dir != '\0' ? "/" : "") + dir, st.st_mtime);
        }
    }
    ASSERT_EQ(m->unmount(), 0);
    const vol::Image image = vol::Image::load();
    for (const auto &[dir, time] : shown) EXPECT_EQ(image.inode(image.lookup(dir)).modify_time, time) << dir;
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// Seeded random writes (some through O_TRUNC opens, as "printf > f" and cp
// make them), truncates, reads, renames, links and removals on a few names in
// three directories, every read compared with a copy held in memory; files
// that are links of one another share one copy. The copy also knows the free
// blocks, and so how much of a write fits: on a volume nearly full a write
// stores what fits and returns that count. And the times of the directories,
// which each change of their entries sets; every so often they are set back
// to a time long past, so that the next change must move them again.
class Shadow {
public:
    Shadow(const Mounted &m, long free_blocks) : m_(m), free_at_start_(free_blocks) {}

    std::map<std::string, std::shared_ptr<std::string>> files;
    std::deque<std::string> log;  // the latest operations, for the failure message

    void note(const std::string &line) {
        log.push_back(line);
        if (log.size() > 60) log.pop_front();
    }
    std::string path(const std::string &name) const { return m_.path(name); }

    // The blocks a file of this size holds: its data blocks, and past ten the
    // single-indirect block (the files here stay far below the double-indirect ones).
    static long blocks_held(size_t size) {
        const long data = static_cast<long>((size + 1023) / 1024);
        return data + (data > 10 ? 1 : 0);
    }
    long free_blocks() const {
        std::set<const std::string *> counted;
        long held = 0;
        for (const auto &file : files)
            if (counted.insert(file.second.get()).second) held += blocks_held(file.second->size());
        return free_at_start_ - held;
    }
    // Where a write of [offset, end) to content ends: all of it, or the last
    // whole block the free blocks allow; at most offset when nothing fits.
    size_t end_that_fits(const std::string &content, size_t end) const {
        const long room = free_blocks();
        while (end > content.size() && blocks_held(end) - blocks_held(content.size()) > room)
            end = end % 1024 != 0 ? end / 1024 * 1024 : end - 1024;
        return end;
    }

    // The times a directory's last change of entries may have: [earliest, latest].
    std::map<std::string, std::pair<time_t, time_t>> dir_times;
    static std::string parent(const std::string &name) {
        const size_t slash = name.rfind('/');
        return slash == std::string::npos ? "" : name.substr(0, slash);
    }

private:
    const Mounted &m_;
    long free_at_start_;
};

std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string data(n, '\0');
    for (char &c : data) c = static_cast<char>(rng() & 0xff);
    return data;
}

struct RandomRun {
    const char *what;
    int free_blocks;  // left on the volume before the run; -1 for a fresh volume
};

class RandomOperations : public MountTest, public ::testing::WithParamInterface<RandomRun> {};

TEST_P(RandomOperations, MatchACopyInMemory) {
    const char *seed_text = std::getenv("SIMFS_MOUNT_SEED");
    const unsigned seed =
        seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261221u;
    constexpr int kOperations = 20000;
    constexpr int kTimesKeptFor = 64;  // operations between two settings of the times long past
    constexpr size_t kMaxSize = 96 * 1024;
    const std::vector<std::string> names{"a", "b", "c", "d1/e", "d1/f", "d2/g"};
    const std::vector<std::string> dirs{"", "d1", "d2"};

    // The two directories take a block each.
    const int left = GetParam().free_blocks + 2;
    if (left < 2)
        fresh_image();
    else
        prepared_image([left](Volume &v) { v.use_blocks_with_files_until(left); });
    auto m = mount();
    ASSERT_TRUE(m->up());
    ASSERT_EQ(mkdir(m->path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m->path("d2").c_str(), 0755), 0);
    Shadow shadow(*m, free_blocks_of(m->path("")));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto failed = [&](const std::string &what) {
        std::ostringstream message;
        message << what << "\nseed " << seed << " (rerun with SIMFS_MOUNT_SEED=" << seed << "); latest operations:\n";
        for (const std::string &line : shadow.log) message << "  " << line << "\n";
        return message.str();
    };
    auto dir_time = [&](const std::string &dir) {
        struct stat st {};
        EXPECT_EQ(stat(m->path(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_ctime, st.st_mtime) << failed("directory /" + dir + ": change and modification time differ");
        return st.st_mtime;
    };
    auto expect_dir_times = [&](const std::string &dir) {
        const auto [earliest, latest] = shadow.dir_times[dir];
        const time_t shown = dir_time(dir);
        EXPECT_TRUE(shown >= earliest && shown <= latest)
            << failed("directory /" + dir + " shows time " + std::to_string(shown) + ", expected " +
                      std::to_string(earliest) + " to " + std::to_string(latest));
    };
    // Each change of entries: the directories it changes take the time of it.
    time_t started = 0;
    auto entries_changed = [&](const std::vector<std::string> &changed) {
        for (const std::string &dir : changed) shadow.dir_times[dir] = {started, time(nullptr)};
        for (const std::string &dir : changed) expect_dir_times(dir);
    };
    // A write as the program's write() makes it, the copy following; false
    // when an assertion failed.
    auto write_and_follow = [&](int fd, const std::string &name, size_t offset, const std::string &data) {
        std::string &content = *shadow.files[name];
        const size_t end = shadow.end_that_fits(content, offset + data.size());
        const ssize_t written = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (end <= offset) {
            EXPECT_EQ(errno_of(written), ENOSPC) << failed("a write with no room");
            return;
        }
        EXPECT_EQ(written, static_cast<ssize_t>(end - offset)) << failed(std::strerror(errno));
        if (content.size() < end) content.resize(end, '\0');
        content.replace(offset, end - offset, data, 0, end - offset);
        if (end < offset + data.size()) {
            // What did not fit finds no room at all now.
            EXPECT_EQ(errno_of(pwrite(fd, data.data() + (end - offset), 1, static_cast<off_t>(end))), ENOSPC)
                << failed("the write after a short one");
        }
    };
    auto set_times_long_past = [&](int step) {
        for (const std::string &dir : dirs) {
            if (shadow.dir_times.count(dir) != 0) expect_dir_times(dir);
            const timespec times[2] = {{0, UTIME_OMIT}, {1000000 + step, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, m->path(dir).c_str(), times, 0), 0);
            shadow.dir_times[dir] = {1000000 + step, 1000000 + step};
        }
    };

    for (int step = 0; step < kOperations; ++step) {
        if (step % kTimesKeptFor == 0) set_times_long_past(step);
        const std::string name = names[pick(names.size())];
        const std::string other = names[pick(names.size())];
        auto found = shadow.files.find(name);
        const bool exists = found != shadow.files.end();
        const unsigned kind = rng() % 100;
        started = time(nullptr);
        if (kind < 30 || (kind < 36 && !exists)) {  // write, creating the file when needed
            const size_t size = exists ? found->second->size() : 0;
            const size_t offset = pick(std::min(size + 4096, kMaxSize));
            const size_t length = 1 + pick(rng() % 8 == 0 ? 40000 : 3000);
            if (offset + length > kMaxSize) continue;
            const std::string data = random_bytes(rng, length);
            shadow.note("write " + name + " at " + std::to_string(offset) + ", " + std::to_string(length) + " bytes");
            const int fd = open(shadow.path(name).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << failed(std::strerror(errno));
            if (!exists) {
                shadow.files.emplace(name, std::make_shared<std::string>());
                entries_changed({Shadow::parent(name)});
            }
            write_and_follow(fd, name, offset, data);
            close(fd);
        } else if (kind < 36) {  // rewrite from the start: open with O_TRUNC, then write
            const std::string data = random_bytes(rng, pick(rng() % 4 == 0 ? 20000 : 2000));
            shadow.note("rewrite " + name + " with " + std::to_string(data.size()) + " bytes");
            const int fd = open(shadow.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << failed(std::strerror(errno));
            found->second->clear();
            if (!data.empty()) write_and_follow(fd, name, 0, data);
            close(fd);
        } else if (!exists) {
            continue;
        } else if (kind < 45) {  // truncate either way
            const size_t size = pick(kMaxSize);
            shadow.note("truncate " + name + " to " + std::to_string(size));
            const bool fits = shadow.end_that_fits(*found->second, size) >= size;
            ASSERT_EQ(errno_of(truncate(shadow.path(name).c_str(), static_cast<off_t>(size))), fits ? 0 : ENOSPC)
                << failed(std::strerror(errno));
            if (fits) found->second->resize(size, '\0');
        } else if (kind < 80) {  // read a random range
            const std::string &content = *found->second;
            const size_t offset = pick(content.size() + 100);
            const size_t length = 1 + pick(rng() % 4 == 0 ? 50000 : 3000);
            shadow.note("read " + name + " at " + std::to_string(offset) + ", " + std::to_string(length) + " bytes");
            std::string got(length, '\0');
            const int fd = open(shadow.path(name).c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << failed(std::strerror(errno));
            const ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(offset));
            close(fd);
            const std::string want = offset < content.size() ? content.substr(offset, length) : "";
            ASSERT_EQ(n, static_cast<ssize_t>(want.size())) << failed("read length");
            ASSERT_TRUE(got.compare(0, want.size(), want) == 0) << failed("read bytes differ");
        } else if (kind < 90) {  // rename, replacing a file at the new name
            shadow.note("rename " + name + " to " + other);
            ASSERT_EQ(rename(shadow.path(name).c_str(), shadow.path(other).c_str()), 0) << failed(std::strerror(errno));
            auto target = shadow.files.find(other);
            if (target != shadow.files.end() && target->second == found->second) continue;  // names of one file
            const auto content = found->second;
            shadow.files.erase(name);
            shadow.files[other] = content;
            entries_changed({Shadow::parent(name), Shadow::parent(other)});
        } else if (kind < 96) {  // link to a free name
            if (shadow.files.count(other) != 0) continue;
            shadow.note("link " + name + " to " + other);
            ASSERT_EQ(link(shadow.path(name).c_str(), shadow.path(other).c_str()), 0) << failed(std::strerror(errno));
            shadow.files[other] = found->second;
            entries_changed({Shadow::parent(other)});
        } else {
            shadow.note("unlink " + name);
            ASSERT_EQ(unlink(shadow.path(name).c_str()), 0) << failed(std::strerror(errno));
            shadow.files.erase(found);
            entries_changed({Shadow::parent(name)});
        }
        if (HasFailure()) return;
    }
    EXPECT_EQ(free_blocks_of(m->path("")), shadow.free_blocks()) << failed("free blocks");
    ASSERT_EQ(m->unmount(), 0);

    // The image itself holds what the copy holds, under every name, with
    // link counts that count the names, and the directories' times.
    const vol::Image image = vol::Image::load();
    for (const std::string &name : names) {
        const int id = image.lookup("/" + name);
        auto found = shadow.files.find(name);
        ASSERT_EQ(id != -1, found != shadow.files.end()) << failed(name);
        if (id == -1) continue;
        const vol::INodeFields inode = image.inode(id);
        ASSERT_EQ(inode.size, static_cast<int>(found->second->size())) << failed(name);
        EXPECT_EQ(inode.links, found->second.use_count()) << failed(name);
        EXPECT_TRUE(image.content(id).substr(0, found->second->size()) == *found->second) << failed(name);
    }
    for (const std::string &dir : dirs) {
        const int32_t held = image.inode(image.lookup("/" + dir)).modify_time;
        EXPECT_TRUE(held >= shadow.dir_times[dir].first && held <= shadow.dir_times[dir].second) << failed(dir);
    }
    const check::Report report = check::check_image("file.sys");
    EXPECT_TRUE(report.clean()) << failed(report.problems.empty() ? "" : report.problems[0]);
}

INSTANTIATE_TEST_SUITE_P(MountTest, RandomOperations,
                         ::testing::Values(RandomRun{"OnAnEmptyVolume", -1}, RandomRun{"WithRoomFor150Blocks", 150}),
                         [](const ::testing::TestParamInfo<RandomRun> &info) { return std::string(info.param.what); });

struct Refusal {
    const char *what;
    int expected;  // 0: succeeds and changes nothing
    std::function<long(const Mounted &)> act;
};

const char *const kLongName = "n23456789012345678901234567890";  // 30 bytes

const Refusal kRefusals[] = {
    {"symlink", EPERM, [](const Mounted &m) { return symlink("f", m.path("s").c_str()); }},
    {"fifo", EPERM, [](const Mounted &m) { return mkfifo(m.path("p").c_str(), 0644); }},
    {"device", EPERM, [](const Mounted &m) { return mknod(m.path("c").c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
    {"chmod to another mode", EPERM, [](const Mounted &m) { return chmod(m.path("f").c_str(), 0600); }},
    {"chmod of a directory to another mode", EPERM, [](const Mounted &m) { return chmod(m.path("e").c_str(), 0700); }},
    {"chown to another user", EPERM, [](const Mounted &m) { return chown(m.path("f").c_str(), getuid() + 1, -1); }},
    {"chown to another group", EPERM, [](const Mounted &m) { return chown(m.path("f").c_str(), -1, getgid() + 1); }},
    {"chmod to the mode shown", 0, [](const Mounted &m) { return chmod(m.path("f").c_str(), 0644); }},
    {"chmod of a directory to the mode shown", 0, [](const Mounted &m) { return chmod(m.path("e").c_str(), 0755); }},
    {"chown to the owner shown", 0, [](const Mounted &m) { return chown(m.path("f").c_str(), getuid(), getgid()); }},
    {"create with a 30-byte name", ENAMETOOLONG,
     [](const Mounted &m) { return open_closed(m.path(kLongName), O_WRONLY | O_CREAT); }},
    {"mkdir with a 30-byte name", ENAMETOOLONG,
     [](const Mounted &m) { return mkdir(m.path(kLongName).c_str(), 0755); }},
    {"link to a 30-byte name", ENAMETOOLONG,
     [](const Mounted &m) { return link(m.path("f").c_str(), m.path(kLongName).c_str()); }},
    {"rename to a 30-byte name", ENAMETOOLONG,
     [](const Mounted &m) { return rename(m.path("f").c_str(), m.path(kLongName).c_str()); }},
    {"mkdir of an existing name", EEXIST, [](const Mounted &m) { return mkdir(m.path("d").c_str(), 0755); }},
    {"rmdir of a directory with entries", ENOTEMPTY, [](const Mounted &m) { return rmdir(m.path("d").c_str()); }},
    {"rmdir of a file", ENOTDIR, [](const Mounted &m) { return rmdir(m.path("f").c_str()); }},
    {"unlink of a directory", EISDIR, [](const Mounted &m) { return unlink(m.path("e").c_str()); }},
    {"link of a directory", EPERM, [](const Mounted &m) { return link(m.path("e").c_str(), m.path("e2").c_str()); }},
    {"link onto an existing name", EEXIST,
     [](const Mounted &m) { return link(m.path("f").c_str(), m.path("d/sub/x").c_str()); }},
    {"rename of a directory into its own subtree", EINVAL,
     [](const Mounted &m) { return rename(m.path("d").c_str(), m.path("d/sub/d").c_str()); }},
    {"rename of a directory over one with entries", ENOTEMPTY,
     [](const Mounted &m) { return rename(m.path("e").c_str(), m.path("d").c_str()); }},
    {"rename of a file over a directory", EISDIR,
     [](const Mounted &m) { return rename(m.path("f").c_str(), m.path("e").c_str()); }},
    {"rename of a directory over a file", ENOTDIR,
     [](const Mounted &m) { return rename(m.path("e").c_str(), m.path("f").c_str()); }},
    {"rename without replacing", EEXIST,
     [](const Mounted &m) {
         return syscall(SYS_renameat2, AT_FDCWD, m.path("f").c_str(), AT_FDCWD, m.path("d/sub/x").c_str(),
                        RENAME_NOREPLACE);
     }},
    {"rename of one name of a file onto another", 0,
     [](const Mounted &m) { return rename(m.path("f").c_str(), m.path("f2").c_str()); }},
    {"modification time past 32 bits", EOVERFLOW,
     [](const Mounted &m) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1LL << 33, 0}};
         return utimensat(AT_FDCWD, m.path("f").c_str(), times, 0);
     }},
    {"truncate past the largest file", EFBIG,
     [](const Mounted &m) { return truncate(m.path("f").c_str(), 300L * 1024 * 1024); }},
};

TEST_F(MountTest, RefusalsGiveTheirErrnoAndChangeNothing) {
    fresh_image();
    auto m = mount();
    ASSERT_TRUE(m->up());
    write_file(m->path("f"), "content");
    ASSERT_EQ(link(m->path("f").c_str(), m->path("f2").c_str()), 0);
    for (const char *dir : {"d", "d/sub", "e"}) ASSERT_EQ(mkdir(m->path(dir).c_str(), 0755), 0);
    write_file(m->path("d/sub/x"), "x");
    for (const Refusal &r : kRefusals) {
        const vol::Image before = vol::Image::load();
        EXPECT_EQ(errno_of(r.act(*m)), r.expected) << r.what;
        EXPECT_EQ(vol::difference(before, vol::Image::load()), "") << r.what;
    }
    ASSERT_EQ(m->unmount(), 0);
    EXPECT_TRUE(check::check_image("file.sys").clean());
}

// An image made ready by the engine: a directory at its 522-block limit, and
// then no free inode or no free block at all, each volume clean.
struct Full {
    const char *what;
    std::function<void(Volume &)> prepare;
};

const Full kFull[] = {
    {"directory at its limit",
     [](Volume &v) {
         v.mkdir("/full");
         const vol::Image image = v.image();
         v.fill_directory(static_cast<short>(image.lookup("/full")), static_cast<short>(image.lookup("/f")));
     }},
    {"no free inode", [](Volume &v) { v.use_inodes_with_files_until(0); }},
    {"no free block", [](Volume &v) { v.use_blocks_with_files_until(0); }},
};

TEST_F(MountTest, NoRoomGivesNoSpaceAndChangesNothing) {
    for (const Full &full : kFull) {
        prepared_image([&](Volume &v) {
            v.touch("f", 1);
            v.mkdir("/dir");
            full.prepare(v);
        });
        auto m = mount();
        ASSERT_TRUE(m->up()) << full.what;
        const char *into = std::string(full.what) == "directory at its limit" ? "full/" : "";
        const std::vector<std::pair<std::string, std::function<long()>>> attempts{
            {"create", [&] { return open_closed(m->path(std::string(into) + "new"), O_WRONLY | O_CREAT); }},
            {"mkdir", [&] { return mkdir(m->path(std::string(into) + "newdir").c_str(), 0755); }},
            {"link", [&] { return link(m->path("f").c_str(), m->path(std::string(into) + "l").c_str()); }},
            {"rename", [&] { return rename(m->path("dir").c_str(), m->path(std::string(into) + "moved").c_str()); }},
            {"truncate", [&] { return truncate(m->path("f").c_str(), 900 * 1024); }},
            {"write",
             [&] {
                 const int fd = open(m->path("f").c_str(), O_WRONLY);
                 const long n = pwrite(fd, "x", 1, 20000);
                 const int saved = errno;
                 close(fd);
                 errno = saved;
                 return n;
             }},
        };
        for (const auto &attempt : attempts) {
            const vol::Image before = vol::Image::load();
            const int error = errno_of(attempt.second());
            const bool refused_here =
                *into != '\0' ? attempt.first != "truncate" && attempt.first != "write"
                : std::string(full.what) == "no free inode"
                    ? attempt.first == "create" || attempt.first == "mkdir"
                    : attempt.first != "create" && attempt.first != "link" && attempt.first != "rename";
            if (!refused_here) continue;
            EXPECT_EQ(error, ENOSPC) << full.what << ": " << attempt.first;
            EXPECT_EQ(vol::difference(before, vol::Image::load()), "") << full.what << ": " << attempt.first;
        }
        ASSERT_EQ(m->unmount(), 0);
    }
}

// A write that does not fit stores what fits and returns its count; the next
// write then fails, with ENOSPC, or EFBIG at the largest file size.
struct ShortWrite {
    const char *what;
    int free_blocks;  // when f has its first size_before bytes
    size_t size_before;
    off_t offset;
    size_t length;
    ssize_t written;  // -1: none, the next errno at once
    int next_errno;
};

constexpr off_t kLargestFile = 262666LL * 1024;

const ShortWrite kShortWrites[] = {
    {"into the last free blocks", 20, 0, 0, 65536, 19 * 1024, ENOSPC},  // 19 data blocks and their address block
    {"into direct blocks only", 5, 0, 0, 10000, 5 * 1024, ENOSPC},
    {"into the rest of the last block", 0, 100, 100, 2000, 924, ENOSPC},
    {"over bytes it has and on into one new block", 1, 1500, 1000, 5000, 2072, ENOSPC},
    {"past the end, with no room for the gap", 2, 0, 5000, 10, -1, ENOSPC},
    {"at the largest file size", 20, 0, kLargestFile, 10, -1, EFBIG},
    {"past the largest file size", 20, 0, kLargestFile + 4096, 10, -1, EFBIG},
};

TEST_F(MountTest, AWriteThatDoesNotFitStoresWhatFits) {
    for (const ShortWrite &c : kShortWrites) {
        SCOPED_TRACE(c.what);
        const int taken_by_f = static_cast<int>((c.size_before + 1023) / 1024);  // no address block below 10 KB
        prepared_image([&](Volume &v) { v.use_blocks_with_files_until(c.free_blocks + taken_by_f); });
        auto m = mount();
        ASSERT_TRUE(m->up());
        const std::string before(c.size_before, 'o');
        write_file(m->path("f"), before);
        ASSERT_EQ(free_blocks_of(m->path("")), c.free_blocks);

        const std::string data(c.length, 'n');
        const int fd = open(m->path("f").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const ssize_t written = pwrite(fd, data.data(), data.size(), c.offset);
        const int first_errno = errno;
        const off_t next_at = c.offset + std::max<ssize_t>(written, 0);
        const int next_errno = errno_of(pwrite(fd, "n", 1, next_at));
        close(fd);
        EXPECT_EQ(written, c.written);
        if (c.written < 0) {
            EXPECT_EQ(first_errno, c.next_errno);
        }
        EXPECT_EQ(next_errno, c.next_errno);

        std::string expected = before;
        if (c.written > 0) {
            expected.resize(std::max<size_t>(expected.size(), static_cast<size_t>(c.offset + c.written)), '\0');
            expected.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.written), data, 0,
                             static_cast<size_t>(c.written));
        }
        EXPECT_TRUE(read_file(m->path("f")) == expected);
        ASSERT_EQ(m->unmount(), 0);
        EXPECT_TRUE(check::check_image("file.sys").clean());
    }
}

// A volume the check at start finds damaged is served read-only, with one
// line that says why; nothing reaches the image.
TEST_F(MountTest, ADamagedVolumeIsMountedReadOnly) {
    prepared_image([](Volume &v) {
        v.touch("f", 1);
        v.mkdir("/d");
        INode inode = v.engine()._read_inode(1);
        inode.link_count = 5;
        v.engine()._write_inode(inode);
    });
    const std::string bytes = read_file("file.sys");
    auto m = mount();
    ASSERT_TRUE(m->up());
    ASSERT_TRUE(m->said("\n"));
    const std::string image = dir_.path() + "/file.sys";
    EXPECT_EQ(m->messages(), "simfs-mount: [Init] " + image +
                                 " is damaged (1 problem found): opened read-only; simfs-check -y " + image +
                                 " repairs it\n");
    EXPECT_EQ(read_file(m->path("f")).size(), 1024u);
    EXPECT_EQ(names_in(m->path("")), (std::vector<std::string>{".", "..", "f", "d"}));
    const std::vector<std::pair<const char *, std::function<long()>>> writes{
        {"create", [&] { return open_closed(m->path("g"), O_WRONLY | O_CREAT); }},
        {"open for writing", [&] { return open_closed(m->path("f"), O_WRONLY); }},
        {"open with O_TRUNC", [&] { return open_closed(m->path("f"), O_RDONLY | O_TRUNC); }},
        {"mkdir", [&] { return mkdir(m->path("e").c_str(), 0755); }},
        {"unlink", [&] { return unlink(m->path("f").c_str()); }},
        {"rmdir", [&] { return rmdir(m->path("d").c_str()); }},
        {"rename", [&] { return rename(m->path("f").c_str(), m->path("g").c_str()); }},
        {"link", [&] { return link(m->path("f").c_str(), m->path("g").c_str()); }},
        {"truncate", [&] { return truncate(m->path("f").c_str(), 0); }},
        {"utimensat", [&] { return utimensat(AT_FDCWD, m->path("f").c_str(), nullptr, 0); }},
    };
    for (const auto &[what, write] : writes) EXPECT_EQ(errno_of(write()), EROFS) << what;
    ASSERT_EQ(m->unmount(), 0);
    EXPECT_TRUE(read_file("file.sys") == bytes);
}

// Beside a writer, a read-only mount answers every request from the image as
// it is now: a name whose inode was taken by a directory the moment before
// is a directory, and new bytes of the same size are read.
TEST_F(MountTest, ReadOnlyBesideAWriterNeverAnswersFromAnOldCache) {
    fresh_image();
    auto writer = mount();
    ASSERT_TRUE(writer->up());
    Mounted reader("file.sys", dir_.path() + "/reader", {"-o", "ro"});
    ASSERT_TRUE(reader.up());
    write_file(writer->path("x"), "aaaa");
    struct stat st {};
    ASSERT_EQ(stat(reader.path("x").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    const ino_t x = st.st_ino;
    EXPECT_EQ(read_file(reader.path("x")), "aaaa");
    write_file(writer->path("x"), "bbbb");
    EXPECT_EQ(read_file(reader.path("x")), "bbbb");

    ASSERT_EQ(unlink(writer->path("x").c_str()), 0);
    ASSERT_EQ(mkdir(writer->path("x").c_str(), 0755), 0);  // takes the inode x had
    ASSERT_EQ(stat(reader.path("x").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, x);
    ASSERT_EQ(rmdir(writer->path("x").c_str()), 0);
    EXPECT_EQ(errno_of(stat(reader.path("x").c_str(), &st)), ENOENT);
    EXPECT_EQ(names_in(reader.path("")), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(reader.unmount(), 0);
}

TEST_F(MountTest, SigintAndSigtermUnmountCleanly) {
    fresh_image();
    for (int signal : {SIGINT, SIGTERM}) {
        auto m = mount();
        ASSERT_TRUE(m->up());
        write_file(m->path("f" + std::to_string(signal)), "kept");
        EXPECT_EQ(m->stop(signal), 0);
        EXPECT_FALSE(fuse_mounted(dir_.path() + "/mnt"));
    }
    EXPECT_TRUE(check::check_image("file.sys").clean());
    EXPECT_EQ(vol::Image::load().super().avail_inode_num, 8192 - 3);
}

// The options the kernel shows for the mount at point.
std::string mount_options_of(const std::string &point) {
    std::ifstream mounts("/proc/mounts");
    std::string device, at, type, options, rest;
    while (mounts >> device >> at >> type >> options && std::getline(mounts, rest))
        if (at == point) return options;
    return "";
}

// Only its owner reaches a mount unless it admits others, and then the kernel
// checks each request against the modes itself. Either way the modes shown
// are the ones at work: a file reads and writes, a directory takes names, and
// nothing runs a file.
TEST_F(MountTest, TheModesShownAreTheOnesAtWork) {
    fresh_image();
    std::vector<std::vector<std::string>> option_sets{{}};
    if (getuid() == 0) option_sets.push_back({"-o", "allow_other"});  // others need user_allow_other
    for (const auto &options : option_sets) {
        const bool admits_others = !options.empty();
        SCOPED_TRACE(admits_others ? "allow_other" : "owner only");
        auto m = mount(options);
        ASSERT_TRUE(m->up());
        write_file(m->path("run"), "#!/bin/sh\nexit 0\n");
        mkdir(m->path("d").c_str(), 0755);
        EXPECT_EQ(errno_of(access(m->path("run").c_str(), R_OK | W_OK)), 0);
        EXPECT_EQ(errno_of(access(m->path("run").c_str(), X_OK)), EACCES);
        EXPECT_EQ(errno_of(access(m->path("d").c_str(), R_OK | W_OK | X_OK)), 0);
        EXPECT_EQ(errno_of(access(m->path("none").c_str(), F_OK)), ENOENT);
        pid_t child = 0;
        char *const argv[] = {const_cast<char *>("run"), nullptr};
        EXPECT_EQ(posix_spawn(&child, m->path("run").c_str(), nullptr, nullptr, argv, environ), EACCES);
        EXPECT_EQ(mount_options_of(dir_.path() + "/mnt").find("default_permissions") != std::string::npos,
                  admits_others);
        ASSERT_EQ(m->unmount(), 0);
    }
}

TEST_F(MountTest, TheLastLinkAFileCanHaveGivesTooManyLinks) {
    prepared_image([](Volume &v) {
        v.touch("f", 1);
        v.mkdir("/d1");
        v.mkdir("/d2");
        // 32766 more names of f: d1 full of them, the rest in d2.
        const vol::Image image = v.image();
        const auto f = static_cast<short>(image.lookup("/f"));
        v.fill_directory(static_cast<short>(image.lookup("/d1")), f);
        v.fill_directory(static_cast<short>(image.lookup("/d2")), f, INT16_MAX - v.image().inode(f).links);
    });
    ASSERT_EQ(vol::Image::load().inode(1).links, INT16_MAX);
    auto m = mount();
    ASSERT_TRUE(m->up());
    const vol::Image before = vol::Image::load();
    EXPECT_EQ(errno_of(link(m->path("f").c_str(), m->path("g").c_str())), EMLINK);
    EXPECT_EQ(vol::difference(before, vol::Image::load()), "");
}

// An environment variable for the programs started while it is in scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_.has_value())
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// A writer beside a read-only mount changes the image whenever the mount does
// not hold it: the attributes of a lookup's or a getattr's reply must be the
// ones read under the operation's hold. The preloaded writer leaves its
// command half done at every release of the hold (support/mount_half_done.cpp).
TEST_F(MountTest, ReadOnlyRepliesWithTheAttributesReadUnderItsHold) {
    prepared_image([](Volume &v) { v.touch("f", 1); });
    const int f = vol::Image::load().lookup("/f");
    std::unique_ptr<Mounted> m;
    {
        // The half-done command: f's size, the int32 at byte 4 of its record, 4242.
        ScopedEnvironment half_done("SIMFS_HALF_DONE", std::to_string(vol::inode_at(f) + 4) + " 92100000");
        ScopedEnvironment preload("LD_PRELOAD", SIMFS_MOUNT_HALF_DONE);
        // A sanitized mount wants its runtime first; the preloaded writer goes before it.
        const char *asan = std::getenv("ASAN_OPTIONS");
        ScopedEnvironment order("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
        m = mount({"-o", "ro"});
    }
    ASSERT_TRUE(m->up());
    struct stat looked_up {};
    ASSERT_EQ(stat(m->path("f").c_str(), &looked_up), 0);
    EXPECT_EQ(looked_up.st_size, 1024);
    struct statx fetched {};  // forced past the kernel's cache to a getattr
    ASSERT_EQ(statx(AT_FDCWD, m->path("f").c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &fetched), 0);
    EXPECT_EQ(fetched.stx_size, 1024u);
    EXPECT_EQ(vol::Image::load().inode(f).size, 4242) << "the writer's command was not under way between operations";
    EXPECT_EQ(m->unmount(), 0);
}

TEST_F(MountTest, OneWriterAndReadOnlyNeverWrites) {
    fresh_image();
    {
        auto m = mount();
        ASSERT_TRUE(m->up());
        write_file(m->path("f"), "kept");
        Mounted second("file.sys", dir_.path() + "/second");
        EXPECT_FALSE(second.up());
        EXPECT_EQ(second.unmount(), 1);
        // A reader beside the writer sees what the writer does.
        Mounted reader("file.sys", dir_.path() + "/reader", {"-o", "ro"});
        ASSERT_TRUE(reader.up());
        write_file(m->path("later"), "written after the reader came up");
        EXPECT_EQ(read_file(reader.path("later")), "written after the reader came up");
        ASSERT_EQ(unlink(m->path("later").c_str()), 0);
        EXPECT_EQ(reader.unmount(), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat("file.sys", &before), 0);
    const std::string bytes = read_file("file.sys");
    {
        auto m = mount({"-o", "ro"});
        ASSERT_TRUE(m->up());
        EXPECT_EQ(read_file(m->path("f")), "kept");
        EXPECT_EQ(errno_of(open_closed(m->path("g"), O_WRONLY | O_CREAT)), EROFS);
        EXPECT_EQ(errno_of(open_closed(m->path("f"), O_WRONLY | O_TRUNC)), EROFS);
        EXPECT_EQ(errno_of(mkdir(m->path("d").c_str(), 0755)), EROFS);
        ASSERT_EQ(m->unmount(), 0);
    }
    struct stat after {};
    ASSERT_EQ(stat("file.sys", &after), 0);
    EXPECT_TRUE(read_file("file.sys") == bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace

}  // namespace simfs
