// Seeded damage: a volume holding every structure of the format (grown
// directories, links, files with single- and double-indirect blocks) is
// damaged at random in the ways volumes are damaged, then repaired by -y.
// For every image the repair must end with a volume the checker finds clean
// and simfs opens read-write, and a second repair must change no byte; every
// file and directory the damage did not touch keeps its content, and its
// path when no directory was touched.
//
// A failure names the seed of its image. More images, or one seed again:
//   SIMFS_DAMAGE_IMAGES=5000 build/tests/simfs_slow_tests --gtest_filter='RandomDamage.*'
//   SIMFS_DAMAGE_SEED=1234 build/tests/simfs_slow_tests --gtest_filter='RandomDamage.*'
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/checker.h"
#include "engine/file_system.h"
#include "support/image_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/volume.h"

namespace simfs {

namespace {

constexpr int kDefaultImages = 300;
// Image n of a run is damaged with seed kFirstSeed + n, so the default 300 images take seeds
// 20261221 to 20261520. They fit an int, which is how SIMFS_DAMAGE_SEED is read when one is run
// again.
constexpr uint32_t kFirstSeed = 20261221;

// The pristine volume and where its records are.
struct Pristine {
    vol::Image image;
    std::vector<int> inodes;  // in use
    std::vector<int> directories;
    std::vector<int16_t> dentry_blocks, address_blocks;
    std::vector<int> address_fields;        // byte offsets of every address in use
    std::map<int, std::string> paths;       // inode → its first path
    std::map<int, std::set<int>> bytes_of;  // inode → the blocks its record and list hold

    explicit Pristine(vol::Image pristine) : image(std::move(pristine)) {
        for (int id : image.used_inodes()) {
            inodes.push_back(id);
            // Makes an empty set even for an inode without blocks, such as a file made by "touch
            // d/n0 0": touched() looks ids up with at(), which throws on a missing key.
            bytes_of[id];
            const vol::INodeFields n = image.inode(id);
            if (n.type == 'd') directories.push_back(id);
            // Direct addresses are two bytes each from byte 18 of the record, so direct[3] is at
            // byte 24. A field of -1 holds no block and is left out, so swaps and copies start
            // from real addresses.
            for (int i = 0; i < 10; ++i)
                if (n.direct[i] != -1) address_fields.push_back(vol::inode_at(id) + 18 + 2 * i);
            for (int at : {38, 40})
                if (image.i16(vol::inode_at(id) + at) != -1) address_fields.push_back(vol::inode_at(id) + at);
            for (int16_t b : image.address_blocks(id)) {
                address_blocks.push_back(b);
                bytes_of[id].insert(b);
                // An address block is 512 two-byte fields, 1024 bytes in all, with -1 again for a
                // field not in use.
                for (int j = 0; j < 512; ++j)
                    if (image.i16(vol::block_at(b) + 2 * j) != -1) address_fields.push_back(vol::block_at(b) + 2 * j);
            }
            for (int16_t b : image.block_list(id)) {
                bytes_of[id].insert(b);
                if (n.type == 'd') dentry_blocks.push_back(b);
            }
        }
        name_tree(0, "");
    }

    // Goes depth first and keeps the first name met, so a linked file has one path here though it
    // has two names. The root gets no entry in paths. The path passed down refers to a string
    // inside the map, which stays valid because std::map never moves its elements on insertion.
    void name_tree(int dir, const std::string &path) {
        for (const vol::DentryFields &e : image.entries(dir)) {
            if (e.name == "." || e.name == ".." || paths.count(e.id)) continue;
            paths[e.id] = path + "/" + e.name;
            if (image.inode(e.id).type == 'd') name_tree(e.id, paths[e.id]);
        }
    }
};

// One image's damage: a few of the ways a volume is damaged, each told in
// words for the failure message.
class Damager {
public:
    // The seed alone decides the damage to a given volume: adding, removing or reordering a draw
    // from random_ changes what every known seed means. The volume is held by reference and must
    // outlive the Damager.
    Damager(const Pristine &volume, uint32_t seed) : v_(volume), random_(seed) {}

    // Makes one to four damages, each on top of the last, so a later one can hit bytes already
    // changed. Positions come from the pristine volume, not from the damaged image, so they stay
    // within the image whatever the addresses in it now say.
    std::string apply(std::string &image) {
        const int count = 1 + pick(4);
        for (int i = 0; i < count; ++i) {
            const int kind = pick(100);
            // One draw in a hundred overwrites the whole image, four bytes at a time, which needs
            // an image length divisible by 4. Other draws choose evenly among the kinds below.
            if (kind < 1) {
                for (size_t at = 0; at < image.size(); at += 4) {
                    const uint32_t word = random_();
                    std::memcpy(&image[at], &word, 4);
                }
                told_ += " random image;";
                continue;
            }
            static const std::vector<void (Damager::*)(std::string &)> kinds = {
                &Damager::flip_metadata_bit, &Damager::flip_block_bit, &Damager::zero_record,  &Damager::garbage_block,
                &Damager::swap_addresses,    &Damager::share_address,  &Damager::loop,         &Damager::repeat_name,
                &Damager::break_name,        &Damager::random_super,   &Damager::random_bytes, &Damager::root,
                &Damager::bitmap_bytes,      &Damager::entry_id,
            };
            (this->*kinds[static_cast<size_t>(pick(static_cast<int>(kinds.size())))])(image);
        }
        return told_;
    }

private:
    // Gives 0 to n - 1; n must be above zero, so one_of needs a list that is not empty. The volume
    // the test builds has to supply directory blocks and address blocks for that reason.
    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
    template <class T>
    T one_of(const std::vector<T> &list) {
        return list[static_cast<size_t>(pick(static_cast<int>(list.size())))];
    }
    void say(const std::string &what) { told_ += " " + what + ";"; }
    // Low byte first, as the image stores its numbers: -2 is written as 0xfe, 0xff.
    void put16(std::string &image, int at, int16_t value) {
        image[at] = static_cast<char>(value & 0xff);
        image[at + 1] = static_cast<char>((value >> 8) & 0xff);
    }
    // A directory block is 32 slots of 32 bytes: two for the inode id, then 30 for the name. Slot
    // 3 starts at byte 96 of its block and its name at byte 98.
    int slot_of(int16_t block, int slot) const { return vol::block_at(block) + 32 * slot; }

    void flip_metadata_bit(std::string &image) {
        int at;
        switch (pick(4)) {
        case 0: at = pick(32); break;
        // The first 64 bytes of the block bitmap and 16 of the inode bitmap stand for 512 blocks
        // and 128 inodes at one bit each; bitmap_bytes reaches further.
        case 1: at = vol::kBlockBitmapAt + pick(64); break;
        case 2: at = vol::kInodeBitmapAt + pick(16); break;
        default: at = vol::inode_at(one_of(v_.inodes)) + pick(44); break;
        }
        const int bit = pick(8);
        image[at] = static_cast<char>(image[at] ^ (1 << bit));
        say("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped");
    }
    void flip_block_bit(std::string &image) {
        // Picks a directory block or an address block, never a file's data block: a flipped bit in
        // plain content would leave the structure as it was and give the repair nothing to find.
        const int16_t b = pick(2) ? one_of(v_.dentry_blocks) : one_of(v_.address_blocks);
        const int at = vol::block_at(b) + pick(1024), bit = pick(8);
        image[at] = static_cast<char>(image[at] ^ (1 << bit));
        say("bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " (block " + std::to_string(b) +
            ") flipped");
    }
    void zero_record(std::string &image) {
        const int id = one_of(v_.inodes);
        image.replace(vol::inode_at(id), 64, 64, '\0');
        say("record " + std::to_string(id) + " zeroed");
    }
    void garbage_block(std::string &image) {
        const int16_t b = pick(2) ? one_of(v_.dentry_blocks) : one_of(v_.address_blocks);
        for (int i = 0; i < 1024; ++i) image[vol::block_at(b) + i] = static_cast<char>(random_());
        say("block " + std::to_string(b) + " garbage");
    }
    void swap_addresses(std::string &image) {
        // The two fields may be in a record or in an address block, so a data block can end up
        // where a list of addresses is expected. When both draws give the same field, nothing
        // changes.
        const int a = one_of(v_.address_fields), b = one_of(v_.address_fields);
        std::swap(image[a], image[b]);
        std::swap(image[a + 1], image[b + 1]);
        say("addresses at " + std::to_string(a) + " and " + std::to_string(b) + " swapped");
    }
    void share_address(std::string &image) {
        // Afterwards two fields claim one block, and the block b named before has lost that
        // reference. The inode holding field a is not counted as touched by this, so it must come
        // out of the repair with its content.
        const int a = one_of(v_.address_fields), b = one_of(v_.address_fields);
        image[b] = image[a];
        image[b + 1] = image[a + 1];
        say("address at " + std::to_string(a) + " copied to " + std::to_string(b));
    }
    void loop(std::string &image) {
        const int16_t b = one_of(v_.dentry_blocks);
        // Slots 2 to 31, leaving the first two of the block alone. The directory named may be the
        // one holding the slot or one above it, which closes a cycle.
        const int slot = 2 + pick(30), dir = one_of(v_.directories);
        put16(image, slot_of(b, slot), static_cast<int16_t>(dir));
        // Five bytes, so the terminating zero goes in with the word and hides what is left of a
        // longer old name.
        image.replace(slot_of(b, slot) + 2, 5, "loop", 5);
        say("slot " + std::to_string(slot) + " of block " + std::to_string(b) + " names directory " +
            std::to_string(dir));
    }
    void repeat_name(std::string &image) {
        const int16_t b = one_of(v_.dentry_blocks);
        const int from = pick(32), to = pick(32);
        // Copies the name without the id, so two slots can carry one name for different inodes.
        // Source and target are the same string, which std::string::replace allows; equal lengths
        // keep later bytes in place.
        image.replace(slot_of(b, to) + 2, 30, image, slot_of(b, from) + 2, 30);
        say("name of slot " + std::to_string(from) + " copied to slot " + std::to_string(to) + " of block " +
            std::to_string(b));
    }
    void break_name(std::string &image) {
        const int16_t b = one_of(v_.dentry_blocks);
        const int at = slot_of(b, pick(32)) + 2;
        switch (pick(3)) {
        // Three ways to break a name: all 30 bytes one letter with no terminating zero, an empty
        // name, or a slash among the first three characters.
        case 0: image.replace(at, 30, 30, static_cast<char>('a' + pick(26))); break;
        case 1: image[at] = '\0'; break;
        default: image[at + pick(3)] = '/'; break;
        }
        say("name at " + std::to_string(at) + " broken");
    }
    void random_super(std::string &image) {
        for (int i = 0; i < 32; ++i) image[i] = static_cast<char>(random_());
        say("super block random");
    }
    void random_bytes(std::string &image) {
        const int n = 1 + pick(8);
        for (int i = 0; i < n; ++i) image[pick(vol::kDataAreaAt)] = static_cast<char>(random_());
        say(std::to_string(n) + " random bytes in the metadata area");
    }
    void root(std::string &image) {
        if (pick(2))
            image.replace(vol::inode_at(0), 64, 64, '\0');
        else
            image.replace(vol::block_at(0), 1024, 1024, '\0');
        say("root record or block zeroed");
    }
    void bitmap_bytes(std::string &image) {
        // At one bit per inode the 1024 bytes cover ids 0 to 8191, so bits of inodes that were
        // never used are hit too.
        const int at = pick(2) ? vol::kBlockBitmapAt + pick(2048) : vol::kInodeBitmapAt + pick(1024);
        image[at] = static_cast<char>(random_());
        say("bitmap byte " + std::to_string(at) + " random");
    }
    void entry_id(std::string &image) {
        const int16_t b = one_of(v_.dentry_blocks);
        const int slot = pick(32);
        // Ids around the limits: 8191 is the last one the inode bitmap covers and 8192 the first
        // past it. The draw below uses pick(9), which must follow the length of this list.
        static const int16_t ids[] = {-2, 0, 1, 2, 5, 50, 8191, 8192, 32767};
        const int16_t id = pick(2) ? ids[pick(9)] : static_cast<int16_t>(one_of(v_.inodes));
        put16(image, slot_of(b, slot), id);
        say("slot " + std::to_string(slot) + " of block " + std::to_string(b) + " names inode " + std::to_string(id));
    }

    const Pristine &v_;
    std::mt19937 random_;
    std::string told_;
};

// The image file, mapped: what it holds is read without a copy, and only the
// 64 KiB pieces that differ from the next image are written.
class ImageFile {
public:
    static constexpr size_t kPiece = 65536;

    // A failed open makes mmap fail as well and leaves map_ null, so mapped() has to be checked
    // before any other method is called. The shared mapping shows what the repair writes to
    // file.sys, as long as the file is written in place: a new file renamed over it would leave
    // the map on the old one.
    explicit ImageFile(const std::string &bytes) : size_(bytes.size()) {
        image_bytes::write_file("file.sys", bytes);
        fd_ = ::open("file.sys", O_RDWR);
        void *map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        map_ = map == MAP_FAILED ? nullptr : static_cast<char *>(map);
    }
    ~ImageFile() {
        if (map_ != nullptr) ::munmap(map_, size_);
        ::close(fd_);
    }
    // A copy would unmap the same memory and close the same descriptor a second time.
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool mapped() const { return map_ != nullptr; }
    // Compares and copies whole pieces, so the image size must be a multiple of kPiece and wanted
    // at least as long; otherwise the last piece would run past the end.
    void become(const std::string &wanted) {
        for (size_t at = 0; at < size_; at += kPiece)
            if (std::memcmp(wanted.data() + at, map_ + at, kPiece) != 0)
                std::memcpy(map_ + at, wanted.data() + at, kPiece);
    }
    bool holds(const std::string &bytes) const { return std::memcmp(map_, bytes.data(), size_) == 0; }
    void copy_to(std::string &bytes) const { bytes.assign(map_, size_); }

private:
    size_t size_;
    int fd_ = -1;
    char *map_ = nullptr;
};

// Buffers of an image each, used again for every damage.
struct Workspace {
    // Writes file.sys in the current directory, so the temporary directory must be entered first.
    // All buffers start at full image size, and later assigns of the same length reuse their
    // memory.
    explicit Workspace(const std::string &pristine) : file(pristine), damaged(pristine), repaired(pristine) {
        after.bytes = pristine;
    }
    ImageFile file;
    std::string damaged, repaired;
    vol::Image after;
};

// Every inode the entries reach from the root, and the first path to each.
std::map<int, std::string> reached(const vol::Image &image) {
    // The root starts with an empty path, so its children become "/a" and not "//a".
    std::map<int, std::string> paths{{0, ""}};
    std::vector<int> dirs{0};
    while (!dirs.empty()) {
        const int dir = dirs.back();
        dirs.pop_back();
        for (const vol::DentryFields &e : image.entries(dir)) {
            // An inode already in paths is not entered again, which ends the walk on a cycle and
            // keeps one path per linked file. The range check matters because repair_one goes on
            // to this walk even after an image was found not clean.
            if (e.name == "." || e.name == ".." || e.id < 0 || e.id >= vol::kInodeCount || paths.count(e.id)) continue;
            paths[e.id] = paths[dir] + "/" + e.name;
            if (image.inode(e.id).type == 'd') dirs.push_back(e.id);
        }
    }
    return paths;
}

// Whether the damage touched inode id: its record, its bit, or a block its
// list holds.
bool touched(const Pristine &v, const std::string &damaged, int id) {
    // Compares pristine and damaged bytes, before any repair. A changed bit in the block bitmap
    // does not count, nor does another inode claiming one of this one's blocks: in both cases the
    // repair is still held to keeping the inode.
    const std::string &pristine = v.image.bytes;
    if (pristine.compare(vol::inode_at(id), 44, damaged, vol::inode_at(id), 44) != 0) return true;
    const int bit = vol::kInodeBitmapAt + id / 8;
    // XOR leaves a 1 where the bits differ: inode 10 has bit 2 of byte 1, so a change to its
    // neighbours in that byte does not count.
    if (((pristine[bit] ^ damaged[bit]) >> (id % 8)) & 1) return true;
    for (int b : v.bytes_of.at(id))
        if (pristine.compare(vol::block_at(b), 1024, damaged, vol::block_at(b), 1024) != 0) return true;
    return false;
}

struct Tally {
    int images = 0, untouched = 0, kept = 0, kept_at_path = 0, moved = 0;
};

// Damages, repairs twice, opens the volume, then compares with the pristine one. An ASSERT here
// leaves this function alone; the caller's loop stops on HasFailure().
void repair_one(const Pristine &v, Workspace &work, uint32_t seed, Tally &tally) {
    std::string &damaged = work.damaged;
    damaged.assign(v.image.bytes);
    const std::string told = Damager(v, seed).apply(damaged);
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + told);
    work.file.become(damaged);

    const check::Report first = check::repair_image("file.sys");
    ASSERT_FALSE(first.unreadable) << first.error;
    EXPECT_TRUE(first.clean()) << (first.problems.empty() ? "" : "left after -y: " + first.problems.front());
    EXPECT_LE(check::exit_status(first), 1);
    // Taken before the second repair and before simfs opens the volume, as both work on the same
    // file; the comparisons below then judge what the first repair left.
    work.file.copy_to(work.repaired);
    const check::Report second = check::repair_image("file.sys");
    EXPECT_TRUE(second.repairs.empty()) << "a second repair: " << second.repairs.kept().front().text;
    EXPECT_TRUE(work.file.holds(work.repaired)) << "a second repair changed the image";
    {
        // The capture is declared first so that it outlives the file system and also catches what
        // its shutdown prints. The block closes the volume before the next image is mapped over
        // it.
        StdoutCapture quiet;
        FileSystem fs;
        EXPECT_FALSE(peer(fs).read_only) << quiet.take();
    }

    const vol::Image &after = work.after;
    work.after.bytes.assign(work.repaired);
    const std::map<int, std::string> paths = reached(after);
    bool directory_touched = false;
    for (int dir : v.directories) directory_touched |= touched(v, damaged, dir);
    for (int id : v.inodes) {
        // The root has no entry in v.paths, so at() would throw for it; damage to it still counts
        // through directory_touched above.
        if (id == 0 || touched(v, damaged, id)) continue;
        ++tally.untouched;
        const auto found = paths.find(id);
        EXPECT_NE(found, paths.end()) << "inode " << id << " (" << v.paths.at(id) << ") untouched but lost";
        if (found == paths.end()) continue;
        if (v.image.inode(id).type == 'f') {
            // EXPECT_TRUE keeps a failure to the path, where EXPECT_EQ would print both contents.
            EXPECT_TRUE(after.content(id) == v.image.content(id)) << v.paths.at(id) << " lost its content";
        }
        ++tally.kept;
        tally.moved += found->second.rfind("/lost+found", 0) == 0;
        // A damaged directory may lose names or be moved with all below it, so paths are checked
        // when no directory was touched.
        if (directory_touched) continue;
        // Looks up the pristine path instead of comparing it with found->second: the two walks may
        // meet the names of a linked file, such as a/f and d/lf, in a different order.
        EXPECT_EQ(after.lookup(v.paths.at(id)), id) << v.paths.at(id) << " is not where it was";
        ++tally.kept_at_path;
    }
    ++tally.images;
}

int environment_number(const char *name, int otherwise) {
    const char *set = std::getenv(name);
    return set != nullptr ? std::atoi(set) : otherwise;
}

TEST(RandomDamage, EveryImageIsHealedInOneRepairKeepingWhatTheDamageDidNotTouch) {
    TempDir dir;
    // Sizes chosen by block lists: 10 direct addresses and 512 in one address block reach 522
    // blocks, so 700 needs double indirection, 12 needs single and 3 neither. The 40 files below
    // with "lf", "." and ".." make 43 entries in d, more than the 32 of one block.
    std::string build = "mkdir a/b/c d\ntouch big 700\ntouch a/f 12\ntouch a/b/g 3\nln a/f d/lf\ncp -r a e\n";
    for (int i = 0; i < 40; ++i) build += "touch d/n" + std::to_string(i) + " " + std::to_string(i % 3) + "\n";
    ASSERT_EQ(run_simfs(build + "exit\n").status, 0);
    const Pristine volume(vol::Image::load());
    ASSERT_TRUE(check::check_image("file.sys").clean());
    Workspace work(volume.image.bytes);
    ASSERT_TRUE(work.file.mapped());

    Tally tally;
    // -1 stands for no seed given; zero or more runs that one seed and ignores
    // SIMFS_DAMAGE_IMAGES.
    const int one_seed = environment_number("SIMFS_DAMAGE_SEED", -1);
    const int images = one_seed >= 0 ? 1 : environment_number("SIMFS_DAMAGE_IMAGES", kDefaultImages);
    // Stops at the first image that fails, so the messages are about one seed.
    for (int n = 0; n < images && !HasFailure(); ++n)
        repair_one(volume, work, one_seed >= 0 ? static_cast<uint32_t>(one_seed) : kFirstSeed + n, tally);
    std::cout << tally.images << " damaged images healed; " << tally.kept << " of " << tally.untouched
              << " untouched inodes kept (" << tally.kept_at_path << " checked at their paths, " << tally.moved
              << " in lost+found)" << std::endl;
}

}  // namespace

}  // namespace simfs
