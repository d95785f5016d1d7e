// simfs_model, read-only model of an image: decoding, and what the walk from the root finds.
#include "model/volume_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/positional_io.h"
#include "model/path_walk.h"

namespace simfs {

namespace model {

using namespace layout;

namespace {

// Reads an image and builds from it a model that is not changed afterwards. load, from_read,
// of_version and decode all end in build, which decodes the superblock and inode records, sizes
// the tables and then starts walk. There a Recorder receives the events of the walk from the root
// and writes owners, roles, names and faults into the model; walk then derives the entry indexes
// from the result. A failed read still gives a model, with its error set, an image of zeros and no
// walk.
std::string inode_words(int id) { return "inode " + std::to_string(id); }

}  // namespace

const char *role_name(Role role) {
    switch (role) {
    case Role::free: return "free";
    case Role::dentries: return "dentries";
    case Role::data: return "data";
    case Role::unowned: return "unowned";
    // The three kinds of address block share one name here; role_words tells them apart.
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

// Leaves fd open for the caller to close. A failure is reported in error, with whatever was filled
// in before it.
ImageRead read_image(int fd, const std::string &path) {
    ImageRead read;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        read.error = path + ": not a regular file";
        return read;
    }
    read.file_size = st.st_size;
    // Reads no more than one image's worth, while file_size keeps the true size, so that
    // of_version can report a file that is too long as well as one too short.
    read.bytes.resize(static_cast<size_t>(std::min<off_t>(st.st_size, kImageSize)));
    // Cleared so that a failed read with errno still 0 can be told as a file that ended early, not
    // as a system error left from some earlier call.
    errno = 0;
    if (!read.bytes.empty() && !pread_all(fd, &read.bytes[0], read.bytes.size(), 0))
        read.error = path + ": cannot read: " + (errno ? std::strerror(errno) : "the file shrank while it was read");
    return read;
}

std::shared_ptr<const VolumeModel> VolumeModel::load(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that cannot be opened takes the same way as one that cannot be read, so the
        // caller gets a model with an error and not a null pointer.
        ImageRead read;
        read.error = path + ": cannot open: " + std::strerror(errno);
        return from_read(std::move(read));
    }
    ImageRead read = read_image(fd, path);
    ::close(fd);
    return from_read(std::move(read));
}

std::shared_ptr<const VolumeModel> VolumeModel::from_read(ImageRead read) {
    if (!read.error.empty()) {
        std::shared_ptr<VolumeModel> model(new VolumeModel());
        model->error_ = read.error;
        model->faults_.push_back(read.error);
        // The zeros stand in for the image so that block_bit, slots and the other readers have
        // bytes to work on even in a model that failed.
        model->image_ = std::make_shared<const ImageVersion>();
        model->build();
        return model;
    }
    return of_version(ImageVersion::of_bytes(read.bytes), read.file_size);
}

std::shared_ptr<const VolumeModel> VolumeModel::of_version(std::shared_ptr<const ImageVersion> version,
                                                           long long file_size) {
    std::shared_ptr<VolumeModel> model(new VolumeModel());
    if (file_size != kImageSize)
        model->faults_.push_back("the image is " + std::to_string(file_size) + " bytes, not " +
                                 std::to_string(kImageSize) + "; what is missing reads as zero");
    model->image_ = std::move(version);
    model->build();
    return model;
}

std::shared_ptr<const VolumeModel> VolumeModel::decode(std::string bytes) {
    ImageRead read;
    // Taken before the bytes are moved and cut, so that a wrong length is still noticed by
    // of_version.
    read.file_size = static_cast<long long>(bytes.size());
    read.bytes = std::move(bytes);
    if (read.bytes.size() > static_cast<size_t>(kImageSize)) read.bytes.resize(kImageSize);
    return from_read(std::move(read));
}

const unsigned char *VolumeModel::block_bytes(int block) const { return image_->block(block); }

bool VolumeModel::block_bit(int block) const {
    // Bits are counted from the lowest of each byte: block 13 is bit 5 of byte 1. An id outside
    // the bitmap reads as not allocated.
    return block >= 0 && block < kBlockBitmapSize * 8 &&
           ((image_->byte(kBlockBitmapOffset + block / 8) >> (block % 8)) & 1);
}

bool VolumeModel::inode_bit(int id) const {
    return valid_inode_id(id) && ((image_->byte(kInodeBitmapOffset + id / 8) >> (id % 8)) & 1);
}

const std::vector<int> &VolumeModel::entries_of(int dir) const {
    // Static, so that the reference returned for an invalid id stays valid after the call.
    static const std::vector<int> none;
    return valid_inode_id(dir) ? dir_entries_[dir] : none;
}

std::vector<Dentry> VolumeModel::slots(int block) const {
    std::vector<Dentry> result(kDentriesPerBlock);
    for (int i = 0; i < kDentriesPerBlock; ++i) result[i].decode(block_bytes(block) + kDentrySize * i);
    return result;
}

// The entries come back as stored, unused and out-of-range ones included, so callers filter them
// with valid_block_id. The block id itself is not checked here and must lie in the data area.
std::vector<short> VolumeModel::addresses(int block) const {
    std::vector<short> result(kAddrsPerBlock);
    for (int i = 0; i < kAddrsPerBlock; ++i) result[i] = get16(block_bytes(block) + 2 * i);
    return result;
}

std::string VolumeModel::path_of(const Entry &entry) const {
    // Needs a directory that has a name already: front() of an empty list is undefined. The root
    // is a case of its own, or its entries would begin with "//".
    const std::string &dir_path = inodes_[entry.dir].names.front();
    return dir_path == "/" ? "/" + entry.name : dir_path + "/" + entry.name;
}

// Gives -1 for a relative path, for one that names nothing and for a model with an error. A text
// that cannot be folded is taken by walk_path as the root.
int VolumeModel::lookup(const std::string &path) const {
    if (path.empty() || path[0] != '/') return -1;
    return walk_path(*this, path).inode;
}

void VolumeModel::build() {
    super_block_.decode(reinterpret_cast<const unsigned char *>(image_->piece(0)) + kSuperBlockOffset);
    inodes_.assign(kInodeCount, INodeInfo());
    for (int id = 0; id < kInodeCount; ++id) {
        // A record lies within one piece: 16 slots of 64 bytes fill each.
        const int at = inode_offset(id);
        inodes_[id].record.decode(reinterpret_cast<const unsigned char *>(image_->piece(at / kBlockSize)) +
                                  at % kBlockSize);
        inodes_[id].allocated = inode_bit(id);
    }
    // Sized before the error check below, so that looking up an inode or block stays within the
    // tables in a failed model too.
    blocks_.assign(kDataBlocks, BlockInfo());
    dir_entries_.assign(kInodeCount, {});
    entered_by_.assign(kInodeCount, -1);
    if (!error_.empty()) return;  // nothing was read: no walk over zeros
    walk();
}

// What the walk meets, written into the model: owners and roles of blocks,
// block lists, names, and what could not be followed.
class VolumeModel::Recorder : public WalkEvents {
public:
    Recorder(VolumeModel &m, const Walk &walk) : m_(m), walk_(walk) {}

    void reached(int id) override { m_.inodes_[id].reached = true; }

    void claimed(const Claim &c) override {
        INodeInfo &info = m_.inodes_[c.inode];
        const std::string names = where(c) + " names block " + std::to_string(c.block);
        if (c.result == Claim::Result::outside) {
            info.faults.push_back(names + ", outside the data area");
            return;
        }
        BlockInfo &b = m_.blocks_[c.block];
        // The first claim keeps the block. Later ones only leave a fault with the claiming inode,
        // and the first of them is remembered in also_owner.
        if (c.result != Claim::Result::taken) {
            if (b.also_owner == kNone) b.also_owner = c.inode;
            info.faults.push_back(
                names + ", which " +
                (c.result == Claim::Result::again ? "it names already" : inode_words(c.owner) + " owns"));
            return;
        }
        b.owner = c.inode;
        b.role = c.role;
        std::vector<short> &list = is_address(c.role) ? info.address_blocks : info.blocks;
        (is_address(c.role) ? b.address_index : b.index) = static_cast<int>(list.size());
        list.push_back(static_cast<short>(c.block));
    }

    void slot(const Entry &e) override {
        if (e.inode == kNone || valid_inode_id(e.inode)) return;
        m_.inodes_[e.dir].faults.push_back("entry '" + e.name + "' in slot " + std::to_string(e.slot) + " of block " +
                                           std::to_string(e.block) + " names inode " + std::to_string(e.inode) +
                                           ", outside the inode table");
    }

    void following(int index, int depth) override {
        const Entry &e = walk_.entries()[index];
        // path_of builds on the first name of the entry's directory, so that directory must have
        // been named before its entries are followed. An inode followed through several entries
        // collects a name from each, in walk order.
        if (valid_inode_id(e.inode)) m_.inodes_[e.inode].names.push_back(m_.path_of(e));
        m_.walk_order_.push_back({index, depth});
    }

private:
    // The address in the words of a fault: "direct address 3", "the
    // single-indirect address", "entry 7 of address block 12".
    static std::string where(const Claim &c) {
        switch (c.by) {
        case NamedBy::direct_address: return "direct address " + std::to_string(c.index);
        case NamedBy::single_indirect_address: return "the single-indirect address";
        case NamedBy::double_indirect_address: return "the double-indirect address";
        default: return "entry " + std::to_string(c.index) + " of address block " + std::to_string(c.in);
        }
    }

    VolumeModel &m_;
    const Walk &walk_;
};

void VolumeModel::walk() {
    VersionSource source(*image_);
    Walk walk(source, kViewRules);
    // Must precede the run: no entry gives the root this name, and the paths of all other inodes
    // are built from it.
    inodes_[0].names.push_back("/");
    Recorder recorder(*this, walk);
    walk.run(recorder);
    if (inodes_[0].record.file_type != 'd') faults_.push_back("inode 0, the root, is not a directory");
    // Taken only after the run, because the Recorder looks entries up in the walk by index. The
    // order is kept, so the indexes stored in walk_order_ fit entries_.
    entries_ = walk.take_entries();
    for (size_t e = 0; e < entries_.size(); ++e) dir_entries_[entries_[e].dir].push_back(static_cast<int>(e));
    // Entries that the walk did not follow keep the position -1.
    walk_position_.assign(entries_.size(), -1);
    for (size_t p = 0; p < walk_order_.size(); ++p) {
        const int e = walk_order_[p].entry;
        walk_position_[e] = static_cast<int>(p);
        if (entries_[e].entered && valid_inode_id(entries_[e].inode)) entered_by_[entries_[e].inode] = e;
    }
    // Done last, when all claims are in: a block marked used in the bitmap that no inode claimed
    // is unowned.
    for (int b = 0; b < kDataBlocks; ++b)
        if (blocks_[b].owner == kNone && block_bit(b)) blocks_[b].role = Role::unowned;
}

}  // namespace model

}  // namespace simfs
