// simfs_format: the display forms of the records, as "sum", "stat" and the
// trace print them; see record_display.h.
#include "format/record_display.h"

#include <cstdio>
#include <ctime>

namespace simfs {

namespace {

// A loaded super block is not validated, so its display computes with 32-bit
// wrap-around rather than overflowing on the values of a damaged image.
int32_t minus32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t times32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

// printf's forms are those of a default and of a fixed ostream, without a
// stream made for each of the thousands of lines of a listing. Most lines of
// a listing show the size of the line before (a directory's block, say):
// the last text is kept, for each thread as format_time's.
std::string format_size(int bytes) {
    thread_local int last_bytes = 0;
    thread_local std::string last_text;
    if (!last_text.empty() && bytes == last_bytes) return last_text;
    static const char *const units[] = {"", "K", "M", "G"};
    double v = bytes;
    int i = 0;
    if (bytes >= 1000) {
        do {
            v *= 0.0009765625;
            ++i;
        } while (v > 999.0 && i < 3);
    }
    char text[32];
    if (i == 0)
        std::snprintf(text, sizeof text, "%g", v);
    else
        std::snprintf(text, sizeof text, "%.*f%s", v < 10.0 ? 1 : 0, v, units[i]);
    last_bytes = bytes;
    last_text = text;
    return last_text;
}

// A listing shows the times of many records made in the same second: the
// last one's text is kept (for each thread: the view builds documents in several).
std::string format_time(int32_t seconds) {
    thread_local int32_t last_seconds = 0;
    thread_local std::string last_text;
    if (!last_text.empty() && seconds == last_seconds) return last_text;
    time_t t = seconds;  // sign-extended
    char text[20] = "";
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "0000-00-00 00:00:00";
    last_seconds = seconds;
    last_text = text;
    return last_text;
}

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
       << "Used Space:\t\t" << format_size(times32(minus32(sb.block_num, sb.avail_block_num), sb.block_size))
       << std::endl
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

void write_english(std::ostream &os, const Dentry &dentry) {
    os << "-------------- Dentry Info ---------------" << std::endl
       << "INode ID:\t" << dentry.inode_id << std::endl
       << "File Name:\t" << dentry.name() << std::endl
       << "------------------------------------------" << std::endl;
}

}  // namespace simfs
