// The engine's operations by inode, as simfs-mount asks them: each refusal
// names its reason and changes no byte of the image, a file removed while
// held open stays until it is released, and a reader changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/volume.h"

namespace simfs {

namespace {

// The first letter stands for position 1 and each digit is the last digit of its own position, so
// the closing 0 marks byte 30 and the length can be checked by eye.
const std::string kLongName = "n23456789012345678901234567890";  // 30 bytes

// /f and its second name /f2, /d/sub/x, and the empty directory /e.
struct Tree {
    // Inode numbers, not paths, because the operations under test take inodes. The root is not
    // kept here: the cases pass it as 0.
    short f, d, sub, x, e;
};

// The numbers are looked up in the finished image instead of being assumed from the order of
// creation. A path that is missing gives -1, which would go into the tree unnoticed, so a broken
// setup shows up as wrong refusals in the tests.
Tree make_tree(Volume &v) {
    v.touch("f", 1);
    v.ln("f", "f2");
    v.mkdir("d");
    v.mkdir("d/sub");
    v.touch("d/sub/x", 0);
    v.mkdir("e");
    const vol::Image image = v.image();
    auto id = [&](const char *path) { return static_cast<short>(image.lookup(path)); };
    return Tree{id("/f"), id("/d"), id("/d/sub"), id("/d/sub/x"), id("/e")};
}

// One call and the reason it must be refused for. The tree is handed in at call time because the
// table is built before any volume exists.
struct RefusalCase {
    const char *what;
    Refusal expected;
    std::function<Refusal(FileSystem &, const Tree &)> ask;
};

// Drops the value and keeps the reason, so that calls with different result types fit the one
// signature of ask. Calls that return a Refusal themselves, such as remove_directory, go without
// it.
template <typename T>
Refusal why(const Result<T> &result) {
    return result.refusal;
}

// Answers that no inode is held open, for the calls that may remove a file's last name.
const FileSystem::HeldOpen kNoneOpen = [](short) { return false; };
// 268969984 bytes. The table asks for a size one byte past it, and for a one-byte write starting
// at it, which would end at the same forbidden size.
constexpr long long kLargestFile = 262666LL * 1024;

// All rows run in this order on one volume, so a row may only hold a call that is refused: one
// that succeeded would change the tree the later rows rely on. Two rows look alike but differ:
// ".." in /d/sub names /d, which still holds sub, while ".." in the root names the root itself.
const RefusalCase kRefusals[] = {
    {"lookup in a file", Refusal::not_a_directory,
     [](FileSystem &fs, const Tree &t) { return why(fs.lookup(t.f, "a")); }},
    {"lookup in a free inode", Refusal::no_such_file,
     [](FileSystem &fs, const Tree &) { return why(fs.lookup(100, "a")); }},
    {"lookup of a 30-byte name", Refusal::name_too_long,
     [](FileSystem &fs, const Tree &) { return why(fs.lookup(0, kLongName)); }},
    {"lookup of a missing name", Refusal::no_such_file,
     [](FileSystem &fs, const Tree &) { return why(fs.lookup(0, "a")); }},
    {"make a file of a taken name", Refusal::exists,
     [](FileSystem &fs, const Tree &) { return why(fs.make_file(0, "d")); }},
    {"make a file with a 30-byte name", Refusal::name_too_long,
     [](FileSystem &fs, const Tree &) { return why(fs.make_file(0, kLongName)); }},
    {"make a directory in a file", Refusal::not_a_directory,
     [](FileSystem &fs, const Tree &t) { return why(fs.make_directory(t.f, "a")); }},
    {"a second name of a directory", Refusal::directory_link,
     [](FileSystem &fs, const Tree &t) { return why(fs.add_name(t.e, 0, "e2")); }},
    {"a name that is taken", Refusal::exists,
     [](FileSystem &fs, const Tree &t) { return why(fs.add_name(t.f, t.sub, "x")); }},
    {"unlink of a directory", Refusal::is_directory,
     [](FileSystem &fs, const Tree &) { return why(fs.remove_name(0, "e", kNoneOpen)); }},
    {"rmdir of a file", Refusal::not_a_directory,
     [](FileSystem &fs, const Tree &) { return fs.remove_directory(0, "f"); }},
    {"rmdir of \".\"", Refusal::dot_entry, [](FileSystem &fs, const Tree &t) { return fs.remove_directory(t.e, "."); }},
    {"rmdir of \"..\"", Refusal::not_empty,
     [](FileSystem &fs, const Tree &t) { return fs.remove_directory(t.sub, ".."); }},
    {"rmdir of the root", Refusal::root_directory,
     [](FileSystem &fs, const Tree &) { return fs.remove_directory(0, ".."); }},
    {"rmdir of a directory with entries", Refusal::not_empty,
     [](FileSystem &fs, const Tree &) { return fs.remove_directory(0, "d"); }},
    {"rename into its own subtree", Refusal::into_itself,
     [](FileSystem &fs, const Tree &t) { return why(fs.rename(0, "d", t.sub, "d", true, kNoneOpen)); }},
    {"rename over a directory with entries", Refusal::not_empty,
     [](FileSystem &fs, const Tree &) { return why(fs.rename(0, "e", 0, "d", true, kNoneOpen)); }},
    {"rename of a file over a directory", Refusal::is_directory,
     [](FileSystem &fs, const Tree &) { return why(fs.rename(0, "f", 0, "e", true, kNoneOpen)); }},
    {"rename of a directory over a file", Refusal::not_a_directory,
     [](FileSystem &fs, const Tree &) { return why(fs.rename(0, "e", 0, "f", true, kNoneOpen)); }},
    {"rename without replacing", Refusal::exists,
     [](FileSystem &fs, const Tree &t) { return why(fs.rename(0, "f", t.sub, "x", false, kNoneOpen)); }},
    {"rename to a 30-byte name", Refusal::name_too_long,
     [](FileSystem &fs, const Tree &) { return why(fs.rename(0, "f", 0, kLongName, true, kNoneOpen)); }},
    {"a size of a directory", Refusal::is_directory,
     [](FileSystem &fs, const Tree &t) {
         return why(fs.set_attributes(t.e, {0, std::nullopt}));
     }},
    {"a size past the largest file", Refusal::file_too_large,
     [](FileSystem &fs, const Tree &t) {
         return why(fs.set_attributes(t.f, {kLargestFile + 1, std::nullopt}));
     }},
    {"a time past 32 bits, with a size", Refusal::time_out_of_range,
     [](FileSystem &fs, const Tree &t) {
         // The size 5 would be accepted alone, since /f has 1024 bytes. Refusing the time must
         // therefore leave the size alone too, or the image comparison after the call fails.
         return why(fs.set_attributes(t.f, {5, 1LL << 33}));
     }},
    {"a write at the largest size", Refusal::file_too_large,
     [](FileSystem &fs, const Tree &t) { return why(fs.write(t.f, "a", kLargestFile, 1)); }},
    {"a write before the start", Refusal::invalid_offset,
     [](FileSystem &fs, const Tree &t) { return why(fs.write(t.f, "a", -1, 1)); }},
    {"a read before the start", Refusal::invalid_offset,
     [](FileSystem &fs, const Tree &t) {
         // Left unset, since the read is to be refused and nothing looks at the byte afterwards.
         char byte;
         return why(fs.read(t.f, &byte, -1, 1));
     }},
    {"a read of a directory", Refusal::is_directory,
     [](FileSystem &fs, const Tree &t) {
         char byte;
         return why(fs.read(t.d, &byte, 0, 1));
     }},
    {"entries of a file", Refusal::not_a_directory,
     [](FileSystem &fs, const Tree &t) {
         return fs.entries(t.f, 0, [](long long, const Dentry &, const INode &) { return true; });
     }},
    {"the release of a file that has names", Refusal::no_such_file,
     [](FileSystem &fs, const Tree &t) { return fs.release_removed(t.f); }},
};

// Every row is compared with the same first image. If one row does change a byte, the rows after
// it report a difference as well, so the first failure named is the one to look at.
TEST(InodeOperations, RefusalsNameTheirReasonAndChangeNothing) {
    Volume v;
    const Tree tree = make_tree(v);
    const vol::Image before = v.image();
    for (const RefusalCase &c : kRefusals) {
        EXPECT_EQ(c.ask(v.fs(), tree), c.expected) << c.what;
        EXPECT_EQ(vol::difference(before, v.image()), "") << c.what;
    }
}

// A program tells apart what the shell words differently: which of the
// counters ran out.
TEST(InodeOperations, NoRoomNamesWhatRanOut) {
    Volume v;
    v.touch("f", 1);
    // Taken before the volume is filled, while /f is easy to find.
    const short f = static_cast<short>(v.image().lookup("/f"));
    v.use_inodes_until(0);
    EXPECT_EQ(v.fs().make_file(0, "a").refusal, Refusal::no_inode);
    EXPECT_EQ(v.fs().make_directory(0, "a").refusal, Refusal::no_inode);
    // Asked while there are still free blocks, so that only the lack of inodes could stand in its
    // way.
    EXPECT_TRUE(v.fs().add_name(f, 0, "f2").done());  // a new name takes no inode
    v.use_blocks_until(0);
    // Taken after the filling, so that the comparison covers the two refused calls alone.
    const vol::Image before = v.image();
    // Byte 5000 lies in the fifth block of 1024 bytes, and the file has only its first.
    EXPECT_EQ(v.fs().write(f, "a", 5000, 1).refusal, Refusal::no_block);
    // Growing from 1024 to 2048 bytes needs a second block at once, even though no data is
    // written.
    EXPECT_EQ(v.fs().set_attributes(f, {2048, std::nullopt}).refusal, Refusal::no_block);
    EXPECT_EQ(vol::difference(before, v.image()), "");
    // What the blocks it has hold takes no new one.
    EXPECT_EQ(v.fs().write(f, "abc", 1020, 3).value, 3);
    // Only 1024 - 1020 = 4 bytes fit in the block the file has. A write that can store part of its
    // data returns the count, and no_block is kept for one that can store nothing.
    EXPECT_EQ(v.fs().write(f, "abcdef", 1020, 6).value, 4);
}

TEST(InodeOperations, AFileRemovedWhileHeldOpenStaysUntilReleased) {
    Volume v;
    const vol::Image fresh = v.image();
    const short f = v.fs().make_file(0, "f").value.inode_id;
    ASSERT_EQ(v.fs().write(f, "kept", 0, 4).value, 4);
    // The callback reports this inode as held open, so the name goes but the inode stays. The
    // returned number tells the caller which inode it has to release later.
    const Result<short> kept = v.fs().remove_name(0, "f", [f](short id) { return id == f; });
    ASSERT_TRUE(kept.done());
    EXPECT_EQ(kept.value, f);
    vol::Image image = v.image();
    EXPECT_EQ(image.lookup("/f"), -1);
    EXPECT_TRUE(image.inode_used(f));
    // No links but still in use is the state that marks a removed file awaiting its release.
    EXPECT_EQ(image.inode(f).links, 0);
    char bytes[4];
    EXPECT_EQ(v.fs().read(f, bytes, 0, 4).value, 4);
    EXPECT_EQ(std::string(bytes, 4), "kept");
    // A removed file cannot get a name back, so its release can free it without leaving an entry
    // that points to a free inode.
    EXPECT_EQ(v.fs().add_name(f, 0, "again").refusal, Refusal::removed);

    EXPECT_EQ(v.fs().release_removed(f), Refusal::none);
    image = v.image();
    // Both counts are back at those of the empty volume, so the inode and the block that held
    // "kept" are freed.
    EXPECT_EQ(image.used_inodes(), fresh.used_inodes());
    EXPECT_EQ(image.used_blocks(), fresh.used_blocks());
    EXPECT_EQ(image.problems(), std::vector<std::string>{});
    // The inode is free by now, so a second release is refused and frees nothing twice.
    EXPECT_EQ(v.fs().release_removed(f), Refusal::no_such_file);
}

TEST(InodeOperations, AReaderChangesNothing) {
    Volume v;
    const Tree tree = make_tree(v);
    // The writer finishes before the image is taken and the same file is opened again, so that
    // nothing it still had to write is blamed on the reader.
    v.fs().shut_down();
    const vol::Image before = v.image();
    FileSystem reader("file.sys", FileSystem::Access::reader);
    EXPECT_FALSE(reader.writable());
    EXPECT_TRUE(reader.lookup(0, "f").done());
    // The second argument asks for writing. The same file opens without it, which shows that the
    // refusal comes from the mode and not from the file.
    EXPECT_EQ(reader.open_file(tree.f, true).refusal, Refusal::read_only);
    EXPECT_TRUE(reader.open_file(tree.f, false).done());
    EXPECT_EQ(reader.make_file(0, "a").refusal, Refusal::read_only);
    EXPECT_EQ(reader.make_directory(0, "a").refusal, Refusal::read_only);
    EXPECT_EQ(reader.add_name(tree.f, 0, "a").refusal, Refusal::read_only);
    // The names used here exist and the new ones are free, so a writer would have no other reason
    // to refuse these calls.
    EXPECT_EQ(reader.remove_name(0, "f", kNoneOpen).refusal, Refusal::read_only);
    EXPECT_EQ(reader.remove_directory(0, "e"), Refusal::read_only);
    EXPECT_EQ(reader.rename(0, "f", 0, "g", true, kNoneOpen).refusal, Refusal::read_only);
    EXPECT_EQ(reader.write(tree.f, "a", 0, 1).refusal, Refusal::read_only);
    EXPECT_EQ(reader.set_attributes(tree.f, {0, std::nullopt}).refusal, Refusal::read_only);
    // Closed before the comparison, so that anything written on shutting down would be seen too.
    reader.shut_down();
    EXPECT_EQ(vol::difference(before, v.image()), "");
}

}  // namespace

}  // namespace simfs
