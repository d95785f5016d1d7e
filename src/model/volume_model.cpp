// Read-only model of an image: decoding, the walk from the root, ownership.
#include "model/volume_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/positional_io.h"

namespace model {

using namespace layout;

namespace {

std::string inode_words(int id) { return "inode " + std::to_string(id); }

std::string child_path(const std::string &dir_path, const std::string &name) {
    return dir_path == "/" ? "/" + name : dir_path + "/" + name;
}

bool is_dot(const std::string &name) { return name == "." || name == ".."; }

}  // namespace

const char *role_name(Role role) {
    switch (role) {
    case Role::free: return "free";
    case Role::dentries: return "dentries";
    case Role::data: return "data";
    case Role::unowned: return "unowned";
    default: return "address";
    }
}

const char *role_words(Role role) {
    switch (role) {
    case Role::free: return "free";
    case Role::dentries: return "directory entries";
    case Role::data: return "file data";
    case Role::single_indirect: return "single-indirect address block";
    case Role::double_indirect: return "double-indirect address block";
    case Role::second_level: return "second-level address block";
    case Role::unowned: return "unowned";
    }
    return "unknown";
}

ImageRead read_image(int fd, const std::string &path) {
    ImageRead read;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        read.error = path + ": not a regular file";
        return read;
    }
    read.file_size = st.st_size;
    read.bytes.resize(static_cast<size_t>(std::min<off_t>(st.st_size, kImageSize)));
    errno = 0;
    if (!read.bytes.empty() && !pread_all(fd, &read.bytes[0], read.bytes.size(), 0))
        read.error = path + ": cannot read: " + (errno ? std::strerror(errno) : "the file shrank while it was read");
    return read;
}

std::shared_ptr<const VolumeModel> VolumeModel::load(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ImageRead read;
        read.error = path + ": cannot open: " + std::strerror(errno);
        return from_read(std::move(read));
    }
    ImageRead read = read_image(fd, path);
    ::close(fd);
    return from_read(std::move(read));
}

std::shared_ptr<const VolumeModel> VolumeModel::from_read(ImageRead read) {
    std::shared_ptr<VolumeModel> model(new VolumeModel());
    model->error_ = read.error;
    if (!read.error.empty()) {
        read.bytes.clear();
        model->faults_.push_back(read.error);
    } else if (read.file_size != kImageSize) {
        model->faults_.push_back("the image is " + std::to_string(read.file_size) + " bytes, not " +
                                 std::to_string(kImageSize) + "; what is missing reads as zero");
    }
    read.bytes.resize(kImageSize, '\0');
    model->bytes_ = std::move(read.bytes);
    model->build();
    return model;
}

std::shared_ptr<const VolumeModel> VolumeModel::decode(std::string bytes) {
    ImageRead read;
    read.file_size = static_cast<long long>(bytes.size());
    read.bytes = std::move(bytes);
    if (read.bytes.size() > static_cast<size_t>(kImageSize)) read.bytes.resize(kImageSize);
    return from_read(std::move(read));
}

const unsigned char *VolumeModel::block_bytes(int block) const {
    return reinterpret_cast<const unsigned char *>(bytes_.data()) + block_offset(block);
}

bool VolumeModel::block_bit(int block) const {
    return block >= 0 && block < kBlockBitmapSize * 8 &&
           bit_is_set(reinterpret_cast<const unsigned char *>(bytes_.data()) + kBlockBitmapOffset, block);
}

bool VolumeModel::inode_bit(int id) const {
    return valid_inode_id(id) &&
           bit_is_set(reinterpret_cast<const unsigned char *>(bytes_.data()) + kInodeBitmapOffset, id);
}

const std::vector<int> &VolumeModel::entries_of(int dir) const {
    static const std::vector<int> none;
    return valid_inode_id(dir) ? dir_entries_[dir] : none;
}

std::vector<Dentry> VolumeModel::slots(int block) const {
    std::vector<Dentry> result(kDentriesPerBlock);
    for (int i = 0; i < kDentriesPerBlock; ++i) result[i].decode(block_bytes(block) + kDentrySize * i);
    return result;
}

std::vector<short> VolumeModel::addresses(int block) const {
    std::vector<short> result(kAddrsPerBlock);
    for (int i = 0; i < kAddrsPerBlock; ++i) result[i] = get16(block_bytes(block) + 2 * i);
    return result;
}

int VolumeModel::lookup(const std::string &path) const {
    if (path.empty() || path[0] != '/') return -1;
    int id = 0;
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        if (!valid_inode_id(id) || !entered_[id]) return -1;
        int found = -1;
        for (int e : dir_entries_[id])
            if (entries_[e].name == name) {
                found = entries_[e].inode;
                break;
            }
        if (!valid_inode_id(found)) return -1;
        id = found;
    }
    return valid_inode_id(id) && inodes_[id].reached ? id : -1;
}

void VolumeModel::build() {
    const auto *meta = reinterpret_cast<const unsigned char *>(bytes_.data());
    super_block_.decode(meta + kSuperBlockOffset);
    inodes_.assign(kInodeCount, InodeInfo());
    for (int id = 0; id < kInodeCount; ++id) {
        inodes_[id].record.decode(meta + inode_offset(id));
        inodes_[id].allocated = inode_bit(id);
    }
    blocks_.assign(kDataBlocks, BlockInfo());
    dir_entries_.assign(kInodeCount, {});
    entered_.assign(kInodeCount, 0);
    if (!error_.empty()) return;  // nothing was read: no walk over zeros
    walk();
    mark_unowned();
}

// Depth first from the root, entries in scan order, as the checker walks.
// A directory is entered once, through the first entry that reaches it.
void VolumeModel::walk() {
    InodeInfo &root = inodes_[0];
    root.reached = true;
    root.names.push_back("/");
    list_blocks(0);
    if (root.record.file_type != 'd') {
        faults_.push_back("inode 0, the root, is not a directory");
        return;
    }
    std::vector<int> stack;  // indexes into entries_ still to visit, last first
    enter(0, stack);
    while (!stack.empty()) {
        Entry &entry = entries_[stack.back()];
        stack.pop_back();
        const int id = entry.inode;
        if (!valid_inode_id(id) || is_dot(entry.name)) continue;
        InodeInfo &info = inodes_[id];
        const std::string path = child_path(inodes_[entry.dir].names.front(), entry.name);
        info.names.push_back(path);
        if (info.reached) continue;
        info.reached = true;
        list_blocks(id);
        if (info.record.file_type == 'd') {
            entry.entered = true;
            enter(id, stack);
        }
    }
}

// Records the used slots of directory dir and queues them, first slot on top.
void VolumeModel::enter(int dir, std::vector<int> &stack) {
    entered_[dir] = 1;
    const InodeInfo &info = inodes_[dir];
    const size_t first = entries_.size();
    for (size_t bi = 0; bi < info.blocks.size(); ++bi) {
        const short b = info.blocks[bi];
        for (int slot = 0; slot < kDentriesPerBlock; ++slot) {
            Dentry d;
            d.decode(block_bytes(b) + kDentrySize * slot);
            if (d.inode_id == kNone) continue;
            dir_entries_[dir].push_back(static_cast<int>(entries_.size()));
            entries_.push_back({static_cast<short>(dir), b, static_cast<int>(bi), slot, d.inode_id, d.name()});
            if (!valid_inode_id(d.inode_id))
                inodes_[dir].faults.push_back("entry '" + d.name() + "' in slot " + std::to_string(slot) +
                                              " of block " + std::to_string(b) + " names inode " +
                                              std::to_string(d.inode_id) + ", outside the inode table");
        }
    }
    for (size_t e = entries_.size(); e > first; --e) stack.push_back(static_cast<int>(e - 1));
}

// Takes block for inode id in the given role. False when the block is
// outside the data area or already taken, so that nothing is followed twice.
bool VolumeModel::claim(int id, int block, Role role, const std::string &where) {
    InodeInfo &info = inodes_[id];
    if (!valid_block_id(block)) {
        info.faults.push_back(where + " names block " + std::to_string(block) + ", outside the data area");
        return false;
    }
    BlockInfo &b = blocks_[block];
    if (b.owner != kNone) {
        if (b.also_owner == kNone) b.also_owner = static_cast<short>(id);
        info.faults.push_back(where + " names block " + std::to_string(block) + ", which " +
                              (b.owner == id ? "it names already" : inode_words(b.owner) + " owns"));
        return false;
    }
    b.owner = static_cast<short>(id);
    b.role = role;
    if (is_address(role)) {
        b.address_index = static_cast<int>(info.address_blocks.size());
        info.address_blocks.push_back(static_cast<short>(block));
    } else {
        b.index = static_cast<int>(info.blocks.size());
        info.blocks.push_back(static_cast<short>(block));
    }
    return true;
}

// Direct addresses, then the single-indirect block, then the double-indirect
// tree: the engine's block-list order. Holes (-1) are skipped.
void VolumeModel::list_blocks(int id) {
    const INode &n = inodes_[id].record;
    const Role data = n.file_type == 'd' ? Role::dentries : Role::data;
    for (int i = 0; i < kDirectAddrs; ++i)
        if (n.direct_addr[i] != kNone) claim(id, n.direct_addr[i], data, "direct address " + std::to_string(i));
    if (n.indirect_addr != kNone && claim(id, n.indirect_addr, Role::single_indirect, "the single-indirect address"))
        follow_address_block(id, n.indirect_addr, data, 1);
    if (n.double_indirect_addr != kNone &&
        claim(id, n.double_indirect_addr, Role::double_indirect, "the double-indirect address"))
        follow_address_block(id, n.double_indirect_addr, Role::second_level, 2);
}

// Claims the entries of an address block; depth 2 is the double-indirect
// block, whose entries are second-level blocks to follow in turn.
void VolumeModel::follow_address_block(int id, int block, Role entries_role, int depth) {
    const Role data = inodes_[id].record.file_type == 'd' ? Role::dentries : Role::data;
    const std::vector<short> entries = addresses(block);
    for (int j = 0; j < kAddrsPerBlock; ++j) {
        const short e = entries[j];
        if (e == kNone) continue;
        const std::string where = "entry " + std::to_string(j) + " of address block " + std::to_string(block);
        if (claim(id, e, entries_role, where) && depth == 2) follow_address_block(id, e, data, 1);
    }
}

void VolumeModel::mark_unowned() {
    for (int b = 0; b < kDataBlocks; ++b)
        if (blocks_[b].owner == kNone && block_bit(b)) blocks_[b].role = Role::unowned;
}

}  // namespace model
