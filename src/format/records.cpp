// simfs_format: the byte images of the three records.
#include "format/volume_layout.h"

#include <cstring>

namespace simfs {

using layout::get16;
using layout::get32;
using layout::put16;
using layout::put32;

// Puts just the eight 32-bit fields, each at its own layout offset. Unlike INode::encode it does
// not clear out first, so other bytes of the buffer keep what the caller had there.
void SuperBlock::encode(unsigned char *out) const {
    put32(out + layout::kSuperFsSizeAt, fs_size);
    put32(out + layout::kSuperBlockSizeAt, block_size);
    put32(out + layout::kSuperBlockNumAt, block_num);
    put32(out + layout::kSuperDataBlockNumAt, data_block_num);
    put32(out + layout::kSuperInodeSizeAt, inode_size);
    put32(out + layout::kSuperInodeNumAt, inode_num);
    put32(out + layout::kSuperAvailBlocksAt, avail_block_num);
    put32(out + layout::kSuperAvailInodesAt, avail_inode_num);
}

// Takes the eight values as they stand, with no check of their range, so a caller cannot assume
// that the counts or sizes agree with each other. Each offset must stay the one encode uses.
void SuperBlock::decode(const unsigned char *in) {
    fs_size = get32(in + layout::kSuperFsSizeAt);
    block_size = get32(in + layout::kSuperBlockSizeAt);
    block_num = get32(in + layout::kSuperBlockNumAt);
    data_block_num = get32(in + layout::kSuperDataBlockNumAt);
    inode_size = get32(in + layout::kSuperInodeSizeAt);
    inode_num = get32(in + layout::kSuperInodeNumAt);
    avail_block_num = get32(in + layout::kSuperAvailBlocksAt);
    avail_inode_num = get32(in + layout::kSuperAvailInodesAt);
}

void INode::encode(unsigned char *out) const {
    // Cleared first so that bytes no field covers come out as zero and not as leftovers of the
    // buffer. out must have room for kInodeRecordSize bytes.
    std::memset(out, 0, layout::kInodeRecordSize);
    put16(out + layout::kInodeIdAt, inode_id);
    out[layout::kInodeTypeAt] = static_cast<unsigned char>(file_type);
    put32(out + layout::kInodeSizeAt, file_size);
    put32(out + layout::kInodeCreateTimeAt, create_time);
    put32(out + layout::kInodeModifyTimeAt, modify_time);
    put16(out + layout::kInodeLinksAt, link_count);
    for (int i = 0; i < layout::kDirectAddrs; ++i) put16(out + layout::inode_direct_at(i), direct_addr[i]);
    put16(out + layout::kInodeIndirectAt, indirect_addr);
    put16(out + layout::kInodeDoubleIndirectAt, double_indirect_addr);
}

void INode::decode(const unsigned char *in) {
    inode_id = get16(in + layout::kInodeIdAt);
    file_type = static_cast<char>(in[layout::kInodeTypeAt]);
    file_size = get32(in + layout::kInodeSizeAt);
    create_time = get32(in + layout::kInodeCreateTimeAt);
    modify_time = get32(in + layout::kInodeModifyTimeAt);
    link_count = get16(in + layout::kInodeLinksAt);
    for (int i = 0; i < layout::kDirectAddrs; ++i) direct_addr[i] = get16(in + layout::inode_direct_at(i));
    indirect_addr = get16(in + layout::kInodeIndirectAt);
    double_indirect_addr = get16(in + layout::kInodeDoubleIndirectAt);
}

// The empty slot's name, as set_filename("unknown") stores it.
Dentry::Dentry() : inode_id(layout::kNone), filename{'u', 'n', 'k', 'n', 'o', 'w', 'n'} {}

// The result of set_filename is dropped here: a caller that must know whether the name was cut has
// to call set_filename itself.
Dentry::Dentry(short id, const std::string &name) : inode_id(id), filename{} { set_filename(name); }

bool Dentry::set_filename(const std::string &name) {
    // strncpy pads with zeros only up to kMaxNameLength, so the whole field is cleared first.
    // Setting "ab" over "unknown" leaves a, b and zeros, and encode, which copies the whole field,
    // carries no old letters.
    std::memset(filename, 0, sizeof filename);
    std::strncpy(filename, name.c_str(), layout::kMaxNameLength);
    return name_is_cut(name);
}

// Stops at the first zero or at the end of the field, so a decoded name with no zero byte is still
// read within bounds.
std::string Dentry::name() const { return std::string(filename, strnlen(filename, sizeof filename)); }

void Dentry::encode(unsigned char *out) const {
    put16(out + layout::kDentryIdAt, inode_id);
    std::memcpy(out + layout::kDentryNameAt, filename, sizeof filename);
}

void Dentry::decode(const unsigned char *in) {
    inode_id = get16(in + layout::kDentryIdAt);
    std::memcpy(filename, in + layout::kDentryNameAt, sizeof filename);
}

}  // namespace simfs
