// Storage layer: the byte images of the three records and their display forms.
#include "storage/volume_layout.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

using layout::get16;
using layout::get32;
using layout::put16;
using layout::put32;

namespace {

// A loaded super block is not validated, so its display computes with 32-bit
// wrap-around rather than overflowing on the values of a damaged image.
int32_t minus32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// Keeps only the low 32 bits of the product: 65536 times 65536 gives 0, and 65536 times 32768
// gives -2147483648, which format_size() then prints without a unit.
int32_t times32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

}  // namespace

// Writes eight 32-bit fields at their layout offsets and nothing else. Unlike INode::encode() it
// does not clear the buffer first, so bytes outside these fields keep what the caller put there.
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

// Mirrors encode() field by field, with no check on the values read. A field added to one of the
// two needs its line in the other, or it is lost on the way through the image.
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
    // Clears the whole record, so bytes that no field covers are zero and equal inodes give equal
    // bytes. It has to come before the field writes, which it would otherwise erase.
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

// Replaces every field that encode() stores and takes the bytes as they are, the type character
// included, so a caller that needs a plausible inode has to check it afterwards.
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

// The field starts out zeroed and the name goes through set_filename(), so a name that is too long
// is cut, with the same two messages, during construction too.
Dentry::Dentry(short id, const std::string &name) : inode_id(id), filename{} { set_filename(name); }

// Takes the name by value because it may shorten it: the caller's string stays whole. Lengths are
// counted in bytes, not characters.
void Dentry::set_filename(std::string name) {
    if (name.size() >= static_cast<size_t>(layout::kNameField)) {
        std::cout << "[设置目录项文件名] 文件名过长，filename.size() 为 " << name.size()
                  << "，应小于最大长度 " << layout::kMaxNameLength << std::endl;
        name.resize(layout::kMaxNameLength);
        std::cout << "[设置目录项文件名] 截断文件名存入：" << name << std::endl;
    }
    // strncpy pads with zeros only up to kMaxNameLength. The memset covers the rest of the field,
    // which encode() copies out whole.
    std::memset(filename, 0, sizeof filename);
    std::strncpy(filename, name.c_str(), layout::kMaxNameLength);
}

// decode() accepts any bytes, so the field may hold no terminating zero. strnlen stops at the end
// of the field in that case, and the name is then the full field.
std::string Dentry::name() const { return std::string(filename, strnlen(filename, sizeof filename)); }


// Stores the whole field, the zeros behind the name included, so the record does not depend on
// what the buffer held before.
void Dentry::encode(unsigned char *out) const {
    put16(out + layout::kDentryIdAt, inode_id);
    std::memcpy(out + layout::kDentryNameAt, filename, sizeof filename);
}

void Dentry::decode(const unsigned char *in) {
    inode_id = get16(in + layout::kDentryIdAt);
    std::memcpy(filename, in + layout::kDentryNameAt, sizeof filename);
}

// Gives a short size in units of 1024: 999 becomes "999", 1536 becomes "1.5K" and 16777216 becomes
// "16M". Zero and negative numbers get no unit.
std::string format_size(int bytes) {
    static const char *const units[] = {"", "K", "M", "G"};
    double v = bytes;
    int i = 0;
    // The limit is 1000 rather than 1024, which keeps the number to three digits: 1000 is divided
    // once, to about 0.98, and prints as "1.0K". The test on i keeps the index inside units.
    if (bytes >= 1000) {
        do {
            // The factor is 1/1024, a power of two, so the scaling adds no rounding error.
            v *= 0.0009765625;
            ++i;
        } while (v > 999.0 && i < 3);
    }
    std::ostringstream os;
    // Unscaled values are whole numbers and print without decimals. Scaled ones get one decimal
    // below 10 and none from there on.
    if (i == 0)
        os << v;
    else
        os << std::fixed << std::setprecision(v < 10.0 ? 1 : 0) << v;
    os << units[i];
    return os.str();
}

std::string format_time(int32_t seconds) {
    time_t t = seconds;  // sign-extended
    // The format yields 19 characters for a four-digit year, and the terminating zero makes 20. A
    // 32-bit time stays between 1901 and 2038, so the year has four digits.
    char text[20] = "";
    struct tm local {};
    // Converts to the local time zone, so the same image can show other times on another machine.
    // Either call failing gives the all-zero text.
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "0000-00-00 00:00:00";
    return text;
}

// Used figures are derived, not stored: with 100 blocks, 40 of them available and 1024 bytes each,
// used space is 60 times 1024, shown as "60K".
std::ostream &operator<<(std::ostream &os, const SuperBlock &sb) {
    const char *rule = "------------------------------------------";
    os << "------------ SuperBlock Info -------------" << std::endl
       << "Filesystem Size:\t" << format_size(sb.fs_size) << std::endl
       << "Block Size:\t\t" << sb.block_size << " Byte" << std::endl
       << "Block Num:\t\t" << sb.block_num << std::endl
       << "Data Block Num:\t\t" << sb.data_block_num << std::endl
       << "INode Size:\t\t" << sb.inode_size << " Byte" << std::endl
       << "INode Num:\t\t" << sb.inode_num << std::endl
       << rule << std::endl
       << "Used Space:\t\t" << format_size(times32(minus32(sb.block_num, sb.avail_block_num), sb.block_size)) << std::endl
       << "Available Space:\t" << format_size(times32(sb.block_size, sb.avail_block_num)) << std::endl
       << "Used Block Num:\t\t" << minus32(sb.block_num, sb.avail_block_num) << std::endl
       << "Available Block Num:\t" << sb.avail_block_num << std::endl
       << "Used INode Num:\t\t" << minus32(sb.inode_num, sb.avail_inode_num) << std::endl
       << "Available INode Num:\t" << sb.avail_inode_num << std::endl
       << rule << std::endl;
    return os;
}

std::ostream &operator<<(std::ostream &os, const INode &inode) {
    os << "------------------- INode Info -------------------" << std::endl
       << "INode ID:\t\t" << inode.inode_id << std::endl
       << "File Type:\t\t" << inode.file_type << std::endl
       << "File Size:\t\t" << format_size(inode.file_size) << std::endl
       << "Create Time:\t\t" << format_time(inode.create_time) << std::endl
       << "Modify Time:\t\t" << format_time(inode.modify_time) << std::endl
       << "Link Count:\t\t" << inode.link_count << std::endl
       << "Direct Addr:\t\t";
    // Prints every slot of the array, those without a block included, so the line has the same
    // number of entries for any inode.
    for (short addr : inode.direct_addr) os << addr << " ";
    os << std::endl
       << "Indirect Addr:\t\t" << inode.indirect_addr << " " << std::endl
       << "Double Indirect Addr:\t" << inode.double_indirect_addr << " " << std::endl
       << "--------------------------------------------------" << std::endl;
    return os;
}

std::ostream &operator<<(std::ostream &os, const Dentry &dentry) {
    os << "--------------- 目录项信息 ---------------" << std::endl
       << "INode ID：\t" << dentry.inode_id << std::endl
       << "文件名：\t" << dentry.name() << std::endl
       << "------------------------------------------" << std::endl;
    return os;
}
