// Damaged images: a fresh volume holding a small tree is changed by the input
// (super block, bitmaps, inode records, dentries, address blocks), then
// repaired twice by the checker: the first repair must leave a volume the
// checker finds clean, the second must change no byte. Then the commands of
// a fixed list, that walk, read, grow, copy and remove that tree, run on the
// volume: the repaired one, which must still be clean after them, or the
// damaged one again, read-write although it opens read-only, so that the
// engine's own guards are what the input meets.
//
// Input: one flag byte (bit 0 switches the trace on, so that the trace points
// also format the damaged records; bit 1 runs the commands on the repaired
// volume), then records until the input ends:
//   kind   1 byte   what to change, see Kind
//   where  3 bytes  big-endian; picks the record and the offset inside it
//   then   for a byte run: 1 length byte (1 to 16 bytes follow),
//          for an id: 1 byte that picks one of kIds
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/checker.h"
#include "fuzz_support.h"
#include "shell/shell.h"
#include "support/file_system_peer.h"
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

namespace {

enum Kind {
    super_bytes,     // the 32 bytes of the super block
    block_bitmap,    // the 2048 bytes of the block bitmap
    inode_bitmap,    // the 1024 bytes of the inode bitmap
    inode_bytes,     // the 44 bytes of an inode in use
    dentry_bytes,    // a dentry block of a directory
    address_bytes,   // a single-, double- or second-level address block
    raw_bytes,       // anywhere in the image
    inode_id_field,  // an int16 field of an inode in use: its id, link count or an address
    dentry_id,       // the inode id of a dentry slot
    address_entry,   // an entry of an address block
    kind_count
};

// Ids at and around the edges of the layout, and the low ids of the tree's
// top directories, so that an entry can name its own ancestor.
const int16_t kIds[] = {-1, 0, 1, 2, 3, 4, 5, 6, 8191, 8192, 15867, 15868, 16383, 16384, 32767, -32768, -2};

// Where the fresh tree keeps its records.
struct Tree {
    std::string image;
    std::vector<short> inodes;          // in use
    std::vector<short> dentry_blocks;   // of the directories
    std::vector<short> address_blocks;  // of the files
} tree;

// clang-format off
const char *const kBuild[] = {
    "mkdir /a/b/c /d /e", "touch /a/f 3", "touch /a/b/g 12", "touch /d/big 523", "ln /a/f /d/lf",
    "mkdir /a/b/c/deep/er",
};
// clang-format on

// clang-format off
const char *const kCommands[] = {
    "ls", "cd a", "ls", "cd b", "ls", "cd c/deep", "ls", "cd ../..", "cd /", "stat /a", "stat /a/f", "stat /d/big",
    "cat /a/f", "cat /a/b/g", "cat /d/big", "cd /e", "ls", "cd /", "touch /a/new 2", "touch /e/y 11",
    "mkdir /a/b/c/m1/m2 /n", "ln /a/f /a/b/lf2", "ln /a /e/al", "cp -r /a /a2", "cp /a/b/g /d/g2", "cp -r /e /e2",
    "cp -r /a/b /d", "sum", "bitmap", "rm -r /a2", "rm /d/lf", "rm -r /a", "rm -r /d", "rm -r /e /e2 /n", "ls",
    "mkdir /z/y", "touch /z/y/x 1", "sum",
};
// clang-format on

// Makes the fresh tree once and notes where its records are.
void build_tree() {
    fuzz::set_up();
    {
        FileSystem fs;
        for (const char *line : kBuild) shell::execute_line(fs, line);
        // A directory of two dentry blocks.
        for (int i = 0; i < 34; ++i) shell::execute_line(fs, "touch /e/x" + std::to_string(i) + " 0");
        for (int id = 0; id < layout::kInodeCount; ++id) {
            if (!((peer(fs).inode_bitmap[id / 8] >> (id % 8)) & 1)) continue;
            tree.inodes.push_back(static_cast<short>(id));
            const INode inode = peer(fs)._read_inode(static_cast<short>(id));
            if (inode.file_type == 'd')
                for (short b : peer(fs)._get_block_list(inode)) tree.dentry_blocks.push_back(b);
            for (short b : peer(fs)._get_addr_block_list(inode)) tree.address_blocks.push_back(b);
        }
    }
    tree.image = fuzz::read_image();
}

uint32_t read_u24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// Byte offset in the image of byte `at` of one of the records of a list.
int record_byte(const std::vector<short> &ids, uint32_t where, int record_size, int (*offset)(int)) {
    const short id = ids[(where / 1024) % ids.size()];
    return offset(id) + static_cast<int>(where % 1024) % record_size;
}

void damage(std::string &image, const uint8_t *data, size_t size) {
    size_t i = 0;
    while (i + 5 <= size) {
        const int kind = data[i] % kind_count;
        const uint32_t where = read_u24(data + i + 1);
        const uint8_t arg = data[i + 4];
        i += 5;
        int at;
        switch (kind) {
        case super_bytes: at = layout::kSuperBlockOffset + where % layout::kSuperBlockSize; break;
        case block_bitmap: at = layout::kBlockBitmapOffset + where % layout::kBlockBitmapSize; break;
        case inode_bitmap: at = layout::kInodeBitmapOffset + where % layout::kInodeBitmapSize; break;
        case inode_bytes: at = record_byte(tree.inodes, where, layout::kInodeRecordSize, layout::inode_offset); break;
        case dentry_bytes: at = record_byte(tree.dentry_blocks, where, layout::kBlockSize, layout::block_offset); break;
        case address_bytes:
            at = record_byte(tree.address_blocks, where, layout::kBlockSize, layout::block_offset);
            break;
        case raw_bytes: at = static_cast<int>(where % layout::kImageSize); break;
        case inode_id_field: {
            // inode_id, link_count and the twelve addresses.
            using namespace layout;
            static const int fields[] = {
                kInodeIdAt,         kInodeLinksAt,      inode_direct_at(0), inode_direct_at(1),    inode_direct_at(2),
                inode_direct_at(3), inode_direct_at(4), inode_direct_at(5), inode_direct_at(6),    inode_direct_at(7),
                inode_direct_at(8), inode_direct_at(9), kInodeIndirectAt,   kInodeDoubleIndirectAt};
            at = layout::inode_offset(tree.inodes[(where / 16) % tree.inodes.size()]) + fields[where % 14];
            break;
        }
        case dentry_id:
            at = layout::block_offset(tree.dentry_blocks[(where / 32) % tree.dentry_blocks.size()]) +
                 layout::kDentrySize * static_cast<int>(where % 32) + layout::kDentryIdAt;
            break;
        default:
            at = layout::block_offset(tree.address_blocks[(where / 512) % tree.address_blocks.size()]) +
                 layout::kAddrSize * static_cast<int>(where % 512);
            break;
        }
        if (kind >= inode_id_field) {
            layout::put16(&image[at], static_cast<int16_t>(kIds[arg % (sizeof kIds / sizeof kIds[0])]));
            continue;
        }
        const size_t length = std::min<size_t>(arg % 16 + 1, size - i);
        for (size_t k = 0; k < length && at + static_cast<int>(k) < layout::kImageSize; ++k)
            image[at + k] = static_cast<char>(data[i + k]);
        i += length;
    }
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// One repair heals the volume: after it the checker finds nothing, and a
// second repair writes nothing.
void check_repair_heals() {
    const check::Report first = check::repair_image("file.sys");
    if (first.unreadable) fail("the repair could not read or write the image: " + first.error);
    if (!first.clean()) fail("left after a repair: " + first.problems.front());
    const std::string repaired = fuzz::read_image();
    const check::Report second = check::repair_image("file.sys");
    if (!second.repairs.empty()) fail("a second repair: " + second.repairs.kept().front().text);
    if (fuzz::read_image() != repaired) fail("a second repair changed the image");
}

}  // namespace

int initialize() {
    build_tree();
    trace::enable();
    trace::active = false;
    return 0;
}

int test_one_input(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1024) return 0;
    std::string image = tree.image;
    damage(image, data + 1, size - 1);
    fuzz::write_image(image);
    check_repair_heals();
    const bool repaired = data[0] & 2;
    if (!repaired) fuzz::write_image(image);
    // To look at a damaged image with the program itself:
    // SIMFS_FUZZ_KEEP_IMAGE=/path/file.sys fuzz_image INPUT
    if (const char *keep = std::getenv("SIMFS_FUZZ_KEEP_IMAGE")) fuzz::copy_image_to(keep);
    trace::active = data[0] & 1;
    try {
        FileSystem fs;
        if (repaired && peer(fs).read_only) fail("simfs opens a repaired volume read-only");
        peer(fs).read_only = false;
        for (const char *line : kCommands) {
            shell::execute_line(fs, line);
            fuzz::check_image_size(line);
        }
    } catch (const VolumeRefused &refused) {
        // An image the volume will not mount is left as it is.
        if (repaired) fail(std::string("simfs refuses a repaired volume: ") + refused.what());
    }
    trace::active = false;
    fuzz::check_image_size("the exit");
    if (repaired && !check::check_image("file.sys").clean())
        fail("the commands left a repaired volume damaged: " + check::check_image("file.sys").problems.front());
    return 0;
}

}  // namespace simfs

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return simfs::initialize(); }
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return simfs::test_one_input(data, size); }
