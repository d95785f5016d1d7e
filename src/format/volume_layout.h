// simfs_format: the on-disk format of a simfs volume, and nothing else.
//
// [ super block | unused | block bitmap | inode bitmap | inode table | data blocks ]
//   0             32       1024           3072           4096          528384
//
// All integers are little-endian two's complement. Inode ids and block ids are
// 16-bit signed; -1 names nothing. Block ids number the data area only: block 0
// is the first block at kDataAreaOffset, not the super block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace simfs {

namespace layout {

constexpr int kImageSize = 16777216;  // bytes of the whole image
constexpr int kBlockSize = 1024;      // bytes per block
constexpr int kTotalBlocks = 16384;   // blocks of the image, metadata included
constexpr int kMetadataBlocks = 516;  // super block .. inode table, in blocks
constexpr int kDataBlocks = 15868;    // blocks of the data area
constexpr int kInodeSlotSize = 64;    // bytes per inode slot
constexpr int kInodeCount = 8192;     // inode slots

constexpr int kSuperBlockOffset = 0;
constexpr int kSuperBlockSize = 32;  // eight int32 fields
constexpr int kBlockBitmapOffset = 1024;
constexpr int kBlockBitmapSize = 2048;  // 16384 bits, one per block id
constexpr int kInodeBitmapOffset = 3072;
constexpr int kInodeBitmapSize = 1024;  // 8192 bits, one per inode id
constexpr int kInodeTableOffset = 4096;
constexpr int kInodeRecordSize = 44;  // the first 44 bytes of each 64-byte slot
constexpr int kDataAreaOffset = 528384;

constexpr int kDirectAddrs = 10;                                   // direct block addresses per inode
constexpr int kAddrSize = 2;                                       // an int16 block id in an address block
constexpr int kAddrsPerBlock = kBlockSize / kAddrSize;             // ids in one address block
constexpr int kSingleIndirectEnd = kDirectAddrs + kAddrsPerBlock;  // 522
constexpr int kMaxFileBlocks = kSingleIndirectEnd + kAddrsPerBlock * kAddrsPerBlock;  // 262666

constexpr int kDentrySize = 32;
constexpr int kDentriesPerBlock = kBlockSize / kDentrySize;  // 32
constexpr int kNameField = 30;                               // name bytes, NUL included
constexpr int kMaxNameLength = kNameField - 1;               // 29
constexpr int kMaxDirBlocks = kSingleIndirectEnd;            // directories never use the double-indirect slot

constexpr short kNone = -1;

// Super block fields, eight int32 at these offsets.
constexpr int kSuperFsSizeAt = 0;
constexpr int kSuperBlockSizeAt = 4;
constexpr int kSuperBlockNumAt = 8;
constexpr int kSuperDataBlockNumAt = 12;
constexpr int kSuperInodeSizeAt = 16;
constexpr int kSuperInodeNumAt = 20;
constexpr int kSuperAvailBlocksAt = 24;
constexpr int kSuperAvailInodesAt = 28;

// Inode record fields, offsets inside the 44 bytes.
constexpr int kInodeIdAt = 0;               // int16
constexpr int kInodeTypeAt = 2;             // char; byte 3 is padding
constexpr int kInodeSizeAt = 4;             // int32
constexpr int kInodeCreateTimeAt = 8;       // int32
constexpr int kInodeModifyTimeAt = 12;      // int32
constexpr int kInodeLinksAt = 16;           // int16
constexpr int kInodeDirectAt = 18;          // int16 [10]
constexpr int kInodeIndirectAt = 38;        // int16
constexpr int kInodeDoubleIndirectAt = 40;  // int16; bytes 42 and 43 are padding
constexpr int inode_direct_at(int i) { return kInodeDirectAt + 2 * i; }

// Dentry fields.
constexpr int kDentryIdAt = 0;    // int16
constexpr int kDentryNameAt = 2;  // kNameField bytes

static_assert(kSuperAvailInodesAt + 4 == kSuperBlockSize, "eight int32 fields fill the super block");
static_assert(inode_direct_at(kDirectAddrs) == kInodeIndirectAt, "the indirect address follows the direct ones");
static_assert(kInodeDoubleIndirectAt + 2 + 2 == kInodeRecordSize, "two bytes of padding end the record");
static_assert(kDentryNameAt + kNameField == kDentrySize, "the name fills the dentry");

constexpr int inode_offset(int id) { return kInodeTableOffset + kInodeSlotSize * id; }
constexpr int block_offset(int id) { return kDataAreaOffset + kBlockSize * id; }
constexpr bool valid_inode_id(int id) { return id >= 0 && id < kInodeCount; }
constexpr bool valid_block_id(int id) { return id >= 0 && id < kDataBlocks; }

static_assert(kMetadataBlocks * kBlockSize == kDataAreaOffset, "metadata ends where data begins");
static_assert(kMetadataBlocks + kDataBlocks == kTotalBlocks, "the image is 16384 blocks");
static_assert(kTotalBlocks * kBlockSize == kImageSize, "the image is 16 MiB");
static_assert(inode_offset(kInodeCount) == kDataAreaOffset, "the inode table fills its area");
static_assert(kInodeRecordSize <= kInodeSlotSize, "a record fits its slot");
static_assert(kBlockSize % kDentrySize == 0, "dentries tile a block");
static_assert(kBlockBitmapSize * 8 >= kDataBlocks, "one bit per data block");
static_assert(kInodeBitmapSize * 8 == kInodeCount, "one bit per inode");

// Little-endian field images: the one codec of every 16- and 32-bit field,
// for records, checker, fuzzers and tests alike. The char forms serve images
// held in a std::string.
inline int16_t get16(const unsigned char *p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }
inline int32_t get32(const unsigned char *p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(unsigned char *p, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u & 0xff);
    p[1] = static_cast<unsigned char>(u >> 8);
}
inline void put32(unsigned char *p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xff);
}
inline int16_t get16(const char *p) { return get16(reinterpret_cast<const unsigned char *>(p)); }
inline int32_t get32(const char *p) { return get32(reinterpret_cast<const unsigned char *>(p)); }
inline void put16(char *p, int16_t v) { put16(reinterpret_cast<unsigned char *>(p), v); }
inline void put32(char *p, int32_t v) { put32(reinterpret_cast<unsigned char *>(p), v); }
// The journal's identities and sequences are 64-bit, its checksums unsigned.
inline uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t getu32(const unsigned char *p) { return static_cast<uint32_t>(get32(p)); }
inline void putu32(unsigned char *p, uint32_t v) { put32(p, static_cast<int32_t>(v)); }

}  // namespace layout

// 32 bytes at offset 0: eight int32 fields in this order.
struct SuperBlock {
    int32_t fs_size = layout::kImageSize;
    int32_t block_size = layout::kBlockSize;
    int32_t block_num = layout::kTotalBlocks;
    int32_t data_block_num = layout::kDataBlocks;
    int32_t inode_size = layout::kInodeSlotSize;
    int32_t inode_num = layout::kInodeCount;
    int32_t avail_block_num = layout::kDataBlocks;
    int32_t avail_inode_num = layout::kInodeCount;

    void encode(unsigned char *out) const;
    void decode(const unsigned char *in);
};

// 44 bytes at the start of inode slot k.
//   0 int16 inode_id | 2 char file_type | 3 pad | 4 int32 file_size
//   8 int32 create_time | 12 int32 modify_time | 16 int16 link_count
//  18 int16 direct_addr[10] | 38 int16 indirect_addr | 40 int16 double_indirect_addr | 42 pad
struct INode {
    int16_t inode_id = layout::kNone;
    char file_type = '\0';  // 'd' directory, 'f' regular file
    int32_t file_size = 0;
    int32_t create_time = 0;
    int32_t modify_time = 0;
    int16_t link_count = 0;
    int16_t direct_addr[layout::kDirectAddrs] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int16_t indirect_addr = layout::kNone;
    int16_t double_indirect_addr = layout::kNone;
    // The slot the record was read from, kNone for one made in memory; not
    // part of the record. A record is only written back to its own slot.
    int16_t slot = layout::kNone;

    void encode(unsigned char *out) const;
    void decode(const unsigned char *in);
};

// 32 bytes: int16 inode_id, then a 30-byte NUL-terminated name.
// Bytes after the first NUL of the name are not significant.
struct Dentry {
    int16_t inode_id;
    char filename[layout::kNameField];

    Dentry();  // the empty slot: -1, "unknown"
    Dentry(short inode_id, const std::string &filename);

    // Stores at most 29 bytes; true when the name was cut to fit.
    bool set_filename(const std::string &filename);
    std::string name() const;                           // the name up to its first NUL
    bool named(const std::string &text) const;          // name() == stored_name(text), without building a string
    bool holds(const char *name, size_t length) const;  // name() is exactly these bytes, at most 29

    void encode(unsigned char *out) const;
    void decode(const unsigned char *in);
};

// The length of the name an entry made from text holds: up to the first NUL
// byte of text, at most 29 bytes.
inline size_t stored_name_length(const std::string &text) {
    const size_t limit = text.size() < layout::kMaxNameLength ? text.size() : layout::kMaxNameLength;
    const void *nul = std::memchr(text.data(), '\0', limit);
    return nul == nullptr ? limit : static_cast<const char *>(nul) - text.data();
}

inline std::string stored_name(const std::string &text) { return text.substr(0, stored_name_length(text)); }

// A name of 30 bytes or more does not fit the name field whole.
inline bool name_is_cut(const std::string &text) { return text.size() >= static_cast<size_t>(layout::kNameField); }

inline bool Dentry::holds(const char *name, size_t length) const {
    // Most names differ in their first bytes; the loop stops there.
    if (filename[length] != '\0') return false;
    for (size_t i = 0; i < length; ++i)
        if (filename[i] != name[i]) return false;
    return true;
}

inline bool Dentry::named(const std::string &text) const {
    // Compared in the form text would be stored in, so that a name typed
    // longer than an entry holds, or cut by a NUL, finds the entry it made.
    return holds(text.data(), stored_name_length(text));
}

namespace layout {

// Address blocks that a file of n data blocks needs: none up to 10 blocks, the
// single-indirect block up to 522, then also the double-indirect block and one
// second-level block per 512 further blocks.
constexpr int address_blocks_for(int n) {
    if (n <= kDirectAddrs) return 0;
    if (n <= kSingleIndirectEnd) return 1;
    return 2 + (n - kSingleIndirectEnd + kAddrsPerBlock - 1) / kAddrsPerBlock;
}

// Data blocks that hold a file of this many bytes: a partly used last block
// counts whole. Files made by "touch" are whole kilobytes; files written
// through simfs-mount may end anywhere.
constexpr int blocks_for_bytes(int bytes) { return bytes > 0 ? (bytes - 1) / kBlockSize + 1 : bytes / kBlockSize; }

// Id n is bit n % 8, least significant first, of byte n / 8; set means in use.
inline bool bit_is_set(const unsigned char *bitmap, int n) { return (bitmap[n / 8] >> (n % 8)) & 1; }
inline void set_bit(unsigned char *bitmap, int n, bool in_use) {
    const auto mask = static_cast<unsigned char>(1u << (n % 8));
    bitmap[n / 8] = static_cast<unsigned char>(in_use ? bitmap[n / 8] | mask : bitmap[n / 8] & ~mask);
}

static_assert(address_blocks_for(11) == 1 && address_blocks_for(523) == 3, "");
static_assert(address_blocks_for(1034) == 3 && address_blocks_for(1035) == 4, "");
static_assert(blocks_for_bytes(0) == 0 && blocks_for_bytes(1) == 1 && blocks_for_bytes(1024) == 1, "");
static_assert(blocks_for_bytes(1025) == 2 && blocks_for_bytes(-1024) == -1, "");

}  // namespace layout

// The rollback journal beside the image, "<image>-journal" (format/journal.h).
// All fields little-endian.
//
// header, 64 bytes at 0:
//   0  8  magic "SIMFSJ2\0"
//   8  8  tag of the image's content when the command began (format/content_tag.h)
//   16 8  zero                         24  8  sequence of the command
//   32 4  1 while a command runs, 0 when empty
//   36 24 zero                         60  4  checksum of bytes 0-59
// entries from byte 64 on, one after the other, each:
//   0  8  sequence (the header's)      8   4  offset in the image
//   12 4  length (1 to 1024)           16  4  checksum of bytes 0-15, then the data
//   20 4  zero                         24  length bytes: the image's old bytes
// Only an open header whose checksum holds, followed by at least one entry of
// its sequence whose checksum holds, is hot; entries count up to the first
// that fails. A hot journal belongs to the image that, with the entries put
// back, has the header's tag. The checksum is in format/journal.cpp.
//
// A journal of the first version, "SIMFSJ1\0", has the device (8 bytes at 8)
// and inode number (8 at 16) of its image file in place of the tag, and
// belongs to the file with those numbers; the rest is the same.
namespace journal_format {

constexpr char kMagic[8] = {'S', 'I', 'M', 'F', 'S', 'J', '2', '\0'};
constexpr char kFirstMagic[8] = {'S', 'I', 'M', 'F', 'S', 'J', '1', '\0'};
constexpr int kHeaderSize = 64;
constexpr int kHeaderTagAt = 8;
constexpr int kHeaderDeviceAt = 8;  // the first version's
constexpr int kHeaderInodeAt = 16;  // the first version's
constexpr int kHeaderSequenceAt = 24;
constexpr int kHeaderOpenAt = 32;
constexpr int kHeaderChecksumAt = 60;
constexpr int kEntryHeadSize = 24;
constexpr int kEntrySequenceAt = 0;
constexpr int kEntryOffsetAt = 8;
constexpr int kEntryLengthAt = 12;
constexpr int kEntryChecksumAt = 16;        // covers the bytes before it, then the data
constexpr int kChunk = layout::kBlockSize;  // the longest entry, and the pieces of the image it is read in
constexpr int kChunks = layout::kImageSize / kChunk;
// The old bytes of the image are saved a 32-byte line at a time, a run of
// neighbouring lines of one piece in one entry: a command changes a few
// bytes of each piece (a bitmap word, an inode, an entry).
constexpr int kLine = 32;
constexpr int kLinesPerChunk = kChunk / kLine;
static_assert(kLinesPerChunk == 32, "a piece's lines are the bits of a 32-bit word");

}  // namespace journal_format

}  // namespace simfs
