/*
 * Builds simfs volumes in file.sys for tests and reads them back. Image holds the whole file as a
 * string and decodes bitmaps, inodes, entries and block lists at fixed offsets with code of its
 * own. Volume owns a live file system: it runs commands and returns what they print, or reaches
 * crowded states faster by calling the engine's allocators or writing bytes into the file
 * directly. The two meet in file.sys, where Volume's fill helpers load an Image to find ids and
 * free slots, so the engine's changes must be in the file by then.
 */
#include "support/volume.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "check/checker.h"
#include "shell/words.h"

namespace simfs {

namespace vol {

namespace {

void write_bytes(int offset, const std::string &data) {
    // Opening for reading as well as writing keeps the existing content; output mode alone would
    // empty the file. It also means that the file must exist already.
    std::fstream file("file.sys", std::ios::in | std::ios::out | std::ios::binary);
    if (!file) throw std::runtime_error("file.sys cannot be opened for writing");
    file.seekp(offset);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Fixtures are written with the format's own codec; the reader decodes
// on its own (Image below), so that the two check each other.
std::string le16(int16_t v) {
    std::string out(2, '\0');
    layout::put16(&out[0], v);
    return out;
}

std::string le32(int32_t v) {
    std::string out(4, '\0');
    layout::put32(&out[0], v);
    return out;
}

// Makes one 32-byte directory slot: two bytes of id, then the name padded with zeros to 30. The
// name must not exceed 30 bytes, or the slot grows and runs into the next one.
std::string dentry_bytes(int16_t id, const std::string &name) {
    std::string field(30, '\0');
    field.replace(0, name.size(), name);
    return le16(id) + field;
}

// The limits are tested in rising order, so each case can subtract the start of its own area. Byte
// 4170 lies 74 bytes into the inodes, which gives "inode 1 byte 10".
std::string region_of(size_t at) {
    if (at < 32) return "super block byte " + std::to_string(at);
    if (at < 1024) return "unused area byte " + std::to_string(at);
    if (at < 3072) return "block bitmap byte " + std::to_string(at - 1024);
    if (at < 4096) return "inode bitmap byte " + std::to_string(at - 3072);
    if (at < static_cast<size_t>(kDataAreaAt))
        return "inode " + std::to_string((at - 4096) / 64) + " byte " + std::to_string((at - 4096) % 64);
    return "data block " + std::to_string((at - kDataAreaAt) / 1024) + " byte " +
           std::to_string((at - kDataAreaAt) % 1024);
}

}  // namespace

Image Image::load(const std::string &path) {
    Image image;
    image.bytes = read_file(path);
    return image;
}

// Low byte first. The casts to unsigned char keep a byte of 0x80 or more from being sign-extended
// over the other one; the bytes FF FF give -1, the mark for "no address". An offset past the end
// of the image throws, through at().
int16_t Image::i16(int offset) const {
    const auto lo = static_cast<unsigned char>(bytes.at(offset));
    const auto hi = static_cast<unsigned char>(bytes.at(offset + 1));
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

int32_t Image::i32(int offset) const {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + i))) << (8 * i);
    return static_cast<int32_t>(u);
}

SuperFields Image::super() const { return {i32(0), i32(4), i32(8), i32(12), i32(16), i32(20), i32(24), i32(28)}; }

bool Image::block_used(int id) const {
    // The lowest bit of a byte stands for the lowest id: block 10 is bit 2 of byte 1.
    return (static_cast<unsigned char>(bytes.at(kBlockBitmapAt + id / 8)) >> (id % 8)) & 1;
}

bool Image::inode_used(int id) const {
    return (static_cast<unsigned char>(bytes.at(kInodeBitmapAt + id / 8)) >> (id % 8)) & 1;
}

std::vector<int> Image::used_blocks() const {
    std::vector<int> ids;
    // Walks all 16384 bits of the bitmap, more than there are data blocks, so a bit set beyond the
    // last data block is listed too.
    for (int i = 0; i < 2048 * 8; ++i)
        if (block_used(i)) ids.push_back(i);
    return ids;
}

std::vector<int> Image::used_inodes() const {
    std::vector<int> ids;
    for (int i = 0; i < kInodeCount; ++i)
        if (inode_used(i)) ids.push_back(i);
    return ids;
}

// Decodes the fields as they are stored, without checking them; id is the number found in the
// inode, not the one asked for. Byte 3 is skipped, and the ten direct addresses fill bytes 18 to
// 37, right before the indirect one.
INodeFields Image::inode(int id) const {
    const int at = inode_at(id);
    INodeFields f{};
    f.id = i16(at);
    f.type = bytes.at(at + 2);
    f.size = i32(at + 4);
    f.create_time = i32(at + 8);
    f.modify_time = i32(at + 12);
    f.links = i16(at + 16);
    for (int i = 0; i < 10; ++i) f.direct[i] = i16(at + 18 + 2 * i);
    f.indirect = i16(at + 38);
    f.double_indirect = i16(at + 40);
    return f;
}

DentryFields Image::dentry(int block, int slot) const {
    const int at = block_at(block) + 32 * slot;
    DentryFields d;
    d.id = i16(at);
    d.raw_name = bytes.substr(at + 2, 30);
    // A name that fills all 30 bytes has no zero; find() then gives npos and the whole field is
    // taken. raw_name also keeps the bytes after the zero.
    d.name = d.raw_name.substr(0, d.raw_name.find('\0'));
    return d;
}

std::vector<int16_t> Image::addresses(int block) const {
    std::vector<int16_t> entries;
    for (int j = 0; j < 512; ++j) entries.push_back(i16(block_at(block) + 2 * j));
    return entries;
}

std::string Image::block(int id) const { return bytes.substr(block_at(id), 1024); }

// Lists the data blocks in file order: direct, single-indirect, then double-indirect. Entries of
// -1 are skipped and leave no gap, so after a hole an index in the list is no longer the block's
// place in the file. The inode's size plays no part. Blocks that hold addresses are left to
// address_blocks().
std::vector<int16_t> Image::block_list(int inode_id) const {
    const INodeFields f = inode(inode_id);
    std::vector<int16_t> list;
    for (int16_t b : f.direct)
        if (b != -1) list.push_back(b);
    if (f.indirect != -1)
        for (int16_t b : addresses(f.indirect))
            if (b != -1) list.push_back(b);
    if (f.double_indirect != -1)
        for (int16_t second : addresses(f.double_indirect))
            if (second != -1)
                for (int16_t b : addresses(second))
                    if (b != -1) list.push_back(b);
    return list;
}

// Counts the blocks block_list() passes through but leaves out. A file with one second-level block
// under its double-indirect block has three: the indirect, the double-indirect and that
// second-level one.
std::vector<int16_t> Image::address_blocks(int inode_id) const {
    const INodeFields f = inode(inode_id);
    std::vector<int16_t> list;
    if (f.indirect != -1) list.push_back(f.indirect);
    if (f.double_indirect != -1) {
        list.push_back(f.double_indirect);
        for (int16_t second : addresses(f.double_indirect))
            if (second != -1) list.push_back(second);
    }
    return list;
}

std::vector<DentryFields> Image::entries(int dir_id) const {
    std::vector<DentryFields> list;
    // Without this test, a path leading through a plain file would have the file's data read as
    // entries; lookup() gets an empty list instead and returns -1.
    if (inode(dir_id).type != 'd') return list;
    for (int16_t b : block_list(dir_id))
        for (int slot = 0; slot < 32; ++slot) {
            DentryFields d = dentry(b, slot);
            if (d.id != -1) list.push_back(d);
        }
    return list;
}

// Starts at the root, inode 0, whatever the working directory is. Empty components are skipped, so
// "/docs/a", "docs/a" and "/docs//a" are the same path, and "/" gives 0. Returns -1 as soon as a
// component is not found.
int Image::lookup(const std::string &path) const {
    int cur = 0;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        int next = -1;
        for (const DentryFields &d : entries(cur))
            if (d.name == component) {
                next = d.id;
                break;
            }
        if (next == -1) return -1;
        cur = next;
    }
    return cur;
}

// Joins whole blocks without cutting them to the inode's size, so the length is a multiple of
// 1024.
std::string Image::content(int inode_id) const {
    std::string text;
    for (int16_t b : block_list(inode_id)) text += block(b);
    return text;
}

// What a consistent volume is, is the checker's to say; this reader only
// decodes, so that it can catch a wrong constant of the engine.
std::vector<std::string> Image::problems() const {
    if (bytes.size() != static_cast<size_t>(kImageBytes))
        return {"image is " + std::to_string(bytes.size()) + " bytes"};
    std::vector<std::string> out = check::check_bytes(bytes).problems;
    // A list of 40 therefore means 40 problems or more.
    if (out.size() > 40) out.resize(40);
    return out;
}

// Compares the common length first, so a differing byte is reported in preference to a difference
// in size.
std::string difference(const Image &before, const Image &after) {
    if (before.bytes == after.bytes) return "";
    const size_t n = std::min(before.bytes.size(), after.bytes.size());
    for (size_t i = 0; i < n; ++i)
        if (before.bytes[i] != after.bytes[i]) return "first difference at " + region_of(i);
    if (before.bytes.size() != after.bytes.size())
        return "sizes differ: " + std::to_string(before.bytes.size()) + " and " + std::to_string(after.bytes.size());
    return "";
}

namespace {

// Depth first, one line for each entry, such as "/docs/a f 3072". The vector open holds the
// directories from the root down to this one; a child already on it is listed but not entered, so
// a loop in a damaged image ends.
void list_tree(const Image &image, int dir, const std::string &path, std::vector<int> &open, std::string &out) {
    open.push_back(dir);
    for (const DentryFields &entry : image.entries(dir)) {
        if (entry.name == "." || entry.name == "..") continue;
        const INodeFields node = image.inode(entry.id);
        out += path + "/" + entry.name + " " + node.type + " " + std::to_string(node.size) + "\n";
        if (node.type == 'd' && std::find(open.begin(), open.end(), entry.id) == open.end())
            list_tree(image, entry.id, path + "/" + entry.name, open, out);
    }
    open.pop_back();
}

}  // namespace

std::string tree(const Image &image) {
    std::string out;
    std::vector<int> open;
    list_tree(image, 0, "", open, out);
    return out;
}

// Ignores the content of free data blocks, which may keep old bytes. All that lies before the data
// area must be equal, bitmaps included, so after that check the bitmap of before stands for both
// images.
std::string difference_in_use(const Image &before, const Image &after) {
    if (after.bytes.size() != before.bytes.size()) return "sizes differ";
    if (before.bytes.compare(0, kDataAreaAt, after.bytes, 0, kDataAreaAt) != 0) {
        const std::string first =
            difference(Image{before.bytes.substr(0, kDataAreaAt)}, Image{after.bytes.substr(0, kDataAreaAt)});
        return "metadata: " + first;
    }
    for (int id = 0; id < kDataBlockCount; ++id)
        if (before.block_used(id) && before.block(id) != after.block(id)) return "block " + std::to_string(id);
    return "";
}

}  // namespace vol

// Swaps the buffer of std::cout for the one of text_, which must be constructed before previous_
// is initialised. Nested captures must end in reverse order, since each puts back the buffer it
// found.
StdoutCapture::StdoutCapture() : previous_(std::cout.rdbuf(text_.rdbuf())) {}

StdoutCapture::~StdoutCapture() { std::cout.rdbuf(previous_); }

std::string StdoutCapture::take() {
    std::string all = text_.str();
    text_.str("");
    return all;
}

ShellFileSystem::ShellFileSystem(const std::string &path, Access access)
    : FileSystem(path, access, &shell::notices()) {}

Volume::Volume() : fs_(std::make_unique<ShellFileSystem>()) {}

// Closes the file system before any member is destroyed, whatever the order of their declarations,
// so that nothing it uses while closing is already gone.
Volume::~Volume() { fs_.reset(); }

std::string Volume::touch(const std::string &path, unsigned short kb) {
    // Drops what was printed earlier, so that the text returned comes from this command alone. The
    // commands below, down to cat(), do the same.
    take_output();
    shell::tell(shell::Verb::touch, fs_->create_file(path, kb));
    return take_output();
}

std::string Volume::mkdir(const std::string &path) {
    take_output();
    shell::tell(shell::Verb::mkdir, fs_->create_dir(path, true));
    return take_output();
}

std::string Volume::rm(const std::string &path, bool recursive) {
    take_output();
    shell::tell(shell::Verb::rm, fs_->remove(path, recursive));
    return take_output();
}

std::string Volume::cp(const std::string &source, const std::string &destination, bool recursive) {
    take_output();
    shell::tell(shell::Verb::cp, fs_->copy(source, destination, recursive));
    return take_output();
}

std::string Volume::ln(const std::string &source, const std::string &link) {
    take_output();
    shell::tell(shell::Verb::ln, fs_->hard_link(source, link));
    return take_output();
}

std::string Volume::cd(const std::string &path) {
    take_output();
    shell::tell(shell::Verb::cd, fs_->change_dir(path));
    return take_output();
}

std::string Volume::cat(const std::string &path) {
    take_output();
    shell::show_file(*fs_, path);
    return take_output();
}

// Makes no directory entry, so no path leads to the inode until the caller adds one.
short Volume::new_file_inode(int blocks) {
    const short id = engine()._get_avail_inode();
    engine()._save_inode(id, 'f', blocks * 1024);
    return id;
}

// Takes blocks straight from the allocator, which is quick but leaves them belonging to no file.
// Where the volume must stay consistent, use_blocks_with_files_until() is the one to use.
void Volume::use_blocks_until(int left) {
    while (engine().super_block.avail_block_num > left)
        if (engine()._get_avail_block() == -1) throw std::runtime_error("allocator ran dry early");
}

void Volume::use_inodes_until(int left) {
    while (engine().super_block.avail_inode_num > left)
        if (engine()._get_avail_inode() == -1) throw std::runtime_error("allocator ran dry early");
}

void Volume::use_blocks_with_files_until(int left) {
    // Each round makes the largest file whose data and address blocks fit into the room left. With
    // room for 11, a file of 11 KB would need 12 blocks because of its indirect block, so 10 KB is
    // taken, and the next round adds a file of 1 KB.
    for (int k = 0; engine().super_block.avail_block_num > left; ++k) {
        const int room = engine().super_block.avail_block_num - left;
        int kb = std::min(room, 65535);
        while (kb + layout::address_blocks_for(kb) > room) --kb;
        touch("b" + std::to_string(k), static_cast<unsigned short>(kb));
        // left + room is the count from before the touch; if it has not moved, the file was
        // refused and the loop would never end.
        if (engine().super_block.avail_block_num == left + room) throw std::runtime_error("touch took no blocks");
    }
}

void Volume::use_inodes_with_files_until(int left) {
    // Empty files take an inode each but also an entry in the working directory, which can need
    // new blocks as it grows; the volume must have room for those.
    for (int k = 0; engine().super_block.avail_inode_num > left; ++k) {
        const int before = engine().super_block.avail_inode_num;
        fs_->create_file("i" + std::to_string(k), 0);
        if (engine().super_block.avail_inode_num == before) throw std::runtime_error("touch took no inode");
    }
    take_output();
}

void Volume::fill_entries_to(short dir_id, short named, int total, const std::string &prefix) {
    // Each entry is named after its place, so that a second fill of the same
    // directory repeats no name.
    for (int in_use = static_cast<int>(vol::Image::load().entries(dir_id).size()); in_use < total; ++in_use) {
        // Read again each round, because adding an entry can change the directory's inode, for
        // example when it gets another block.
        INode dir = engine()._read_inode(dir_id);
        if (!engine()._add_dentry(dir, named, prefix + std::to_string(in_use)))
            throw std::runtime_error("fill_entries_to: the directory took no more");
    }
}

// Gives a one-block directory its ten direct blocks and a full indirect block, 522 blocks with
// 16704 slots, by writing the bytes itself. That takes 522 free blocks, for 9 direct, the indirect
// and its 512. Every new entry names the inode named. A most of 0 or more limits the entries
// added, not the blocks; a negative one fills all slots.
void Volume::fill_directory(short dir_id, short named, int most) {
    const vol::Image image = vol::Image::load();
    const vol::INodeFields dir = image.inode(dir_id);
    for (int i = 1; i < 10; ++i)
        if (dir.direct[i] != -1) throw std::runtime_error("fill_directory wants a directory of one block");
    if (dir.indirect != -1) throw std::runtime_error("fill_directory wants a directory of one block");

    int added = 0;
    // added runs on across all blocks, so the names n0, n1 and so on do not repeat. Once most is
    // reached, the remaining slots are written as free.
    auto next_slot = [&] {
        if (most >= 0 && added >= most) return vol::dentry_bytes(-1, "unknown");  // as the engine leaves a free slot
        return vol::dentry_bytes(named, "n" + std::to_string(added++));
    };
    // Free slots of the first block.
    for (int slot = 0; slot < 32; ++slot)
        if (image.dentry(dir.direct[0], slot).id == -1)
            vol::write_bytes(vol::block_at(dir.direct[0]) + 32 * slot, next_slot());
    auto full_block = [&] {
        std::string block;
        for (int slot = 0; slot < 32; ++slot) block += next_slot();
        return block;
    };
    std::array<int16_t, 10> direct = dir.direct;
    for (int i = 1; i < 10; ++i) {
        direct[i] = engine()._get_avail_block();
        vol::write_bytes(vol::block_at(direct[i]), full_block());
    }
    const int16_t indirect = engine()._get_avail_block();
    std::string entries;
    // 512 addresses of two bytes make exactly the 1024 bytes of the indirect block.
    for (int j = 0; j < 512; ++j) {
        const int16_t b = engine()._get_avail_block();
        vol::write_bytes(vol::block_at(b), full_block());
        entries += vol::le16(b);
    }
    vol::write_bytes(vol::block_at(indirect), entries);

    std::string addrs;
    for (int16_t b : direct) addrs += vol::le16(b);
    vol::write_bytes(vol::inode_at(dir_id) + layout::kInodeSizeAt, vol::le32(522 * 1024));
    // The indirect address lies right after the ten direct ones, so one write of 22 bytes sets
    // them all.
    vol::write_bytes(vol::inode_at(dir_id) + layout::kInodeDirectAt, addrs + vol::le16(indirect));
    // Each entry written is one more link to named, so its count must rise by as many to match the
    // directory.
    const int16_t links = static_cast<int16_t>(vol::Image::load().inode(named).links + added);
    vol::write_bytes(vol::inode_at(named) + layout::kInodeLinksAt, vol::le16(links));
    // The directory was changed in the file behind the engine's back, so whatever the engine
    // remembers of directories is out of date until this call.
    engine()._forget_directories();
}

short Volume::make_root_of(const std::string &file, int kb, int entries, int blocks_left) {
    touch(file, static_cast<unsigned short>(kb));
    const auto id = static_cast<short>(image().lookup("/" + file));
    // The entries go in before the blocks are used up, since a growing directory needs free blocks
    // itself. A negative blocks_left leaves the free blocks alone.
    fill_entries_to(0, id, entries);
    if (blocks_left >= 0) use_blocks_until(blocks_left);
    return id;
}

short Volume::make_full_root() {
    touch("f", 0);
    const auto f = static_cast<short>(image().lookup("/f"));
    fill_directory(0, f);
    return f;
}

std::string prepared_image(const std::function<void(Volume &)> &prepare) {
    Volume v;
    prepare(v);
    // The file is read while v is still alive, so the result does not include anything written
    // when the volume closes.
    return read_file("file.sys");
}

}  // namespace simfs
