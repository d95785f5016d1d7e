// simfs_view: what changed between two states, for the page to apply.
#include "view_delta.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "view_json.h"

namespace simfs {

namespace view {

using namespace layout;
using model::Entry;
using model::VolumeModel;

namespace {

// The inodes and blocks a change may have touched, each once, in the order found.
struct Touched {
    std::vector<int> inodes, blocks;
    std::vector<char> inode_seen = std::vector<char>(kInodeCount, 0);
    std::vector<char> block_seen = std::vector<char>(kDataBlocks, 0);
    std::vector<char> written = std::vector<char>(kDataBlocks, 0);  // its bytes differ

    void inode(int id) {
        if (valid_inode_id(id) && !inode_seen[id]) inode_seen[id] = 1, inodes.push_back(id);
    }
    void block(int b) {
        if (valid_block_id(b) && !block_seen[b]) block_seen[b] = 1, blocks.push_back(b);
    }
};

constexpr int kBlockBitmapPiece = kBlockBitmapOffset / kBlockSize;
constexpr int kInodeBitmapPiece = kInodeBitmapOffset / kBlockSize;
constexpr int kInodeTablePiece = kInodeTableOffset / kBlockSize;
constexpr int kInodesPerPiece = kBlockSize / kInodeSlotSize;

// The bytes of a bitmap that differ, as [index in the bitmap, value after].
std::vector<std::pair<int, int>> bitmap_bytes_changed(const VolumeModel &before, const VolumeModel &after, int piece,
                                                      int bitmap_offset) {
    std::vector<std::pair<int, int>> changed;
    const unsigned char *x = reinterpret_cast<const unsigned char *>(before.image().piece(piece));
    const unsigned char *y = reinterpret_cast<const unsigned char *>(after.image().piece(piece));
    for (int i = 0; i < kBlockSize; ++i)
        if (x[i] != y[i]) changed.emplace_back(piece * kBlockSize + i - bitmap_offset, y[i]);
    return changed;
}

// What the pieces hold: the blocks and inodes whose bits, records or bytes differ.
void touched_by_pieces(const VolumeModel &before, const VolumeModel &after, const std::vector<int> &pieces,
                       Touched &touched, std::vector<std::pair<int, int>> &block_bits,
                       std::vector<std::pair<int, int>> &inode_bits) {
    for (int k : pieces) {
        if (k >= kBlockBitmapPiece && k < kBlockBitmapPiece + kBlockBitmapSize / kBlockSize) {
            for (const auto &[byte, value] : bitmap_bytes_changed(before, after, k, kBlockBitmapOffset)) {
                block_bits.emplace_back(byte, value);
                for (int bit = 0; bit < 8; ++bit) touched.block(byte * 8 + bit);
            }
        } else if (k == kInodeBitmapPiece) {
            for (const auto &[byte, value] : bitmap_bytes_changed(before, after, k, kInodeBitmapOffset)) {
                inode_bits.emplace_back(byte, value);
                for (int bit = 0; bit < 8; ++bit) touched.inode(byte * 8 + bit);
            }
        } else if (k >= kInodeTablePiece && k < kMetadataBlocks) {
            for (int i = 0; i < kInodesPerPiece; ++i) {
                const int at = i * kInodeSlotSize;
                if (std::memcmp(before.image().piece(k) + at, after.image().piece(k) + at, kInodeSlotSize) != 0)
                    touched.inode((k - kInodeTablePiece) * kInodesPerPiece + i);
            }
        } else if (k >= kMetadataBlocks) {
            touched.block(k - kMetadataBlocks);
            touched.written[k - kMetadataBlocks] = 1;
        }
    }
}

// A block of entries or addresses whose bytes changed changes its owner's
// list, and the names of the inodes its slots name.
void touched_by_contents(const VolumeModel &before, const VolumeModel &after, Touched &touched) {
    const std::vector<int> written = touched.blocks;
    for (int b : written) {
        for (const VolumeModel *m : {&before, &after}) {
            const model::BlockInfo &info = m->block(b);
            if (info.role != model::Role::dentries && !model::is_address(info.role)) continue;
            touched.inode(info.owner);
            if (info.role == model::Role::dentries)
                for (const Dentry &d : m->slots(b)) touched.inode(d.inode_id);
        }
    }
}

bool names_moved(const VolumeModel &before, const VolumeModel &after, int id) {
    const model::INodeInfo &x = before.inode(id), &y = after.inode(id);
    return x.reached != y.reached || x.names != y.names;
}

// Each inode touched touches its blocks; a directory named anew or no
// longer, every inode below it.
void touched_by_inodes(const VolumeModel &before, const VolumeModel &after, Touched &touched) {
    for (size_t i = 0; i < touched.inodes.size(); ++i) {
        const int id = touched.inodes[i];
        const bool moved = names_moved(before, after, id);
        for (const VolumeModel *m : {&before, &after}) {
            const model::INodeInfo &info = m->inode(id);
            for (short b : info.blocks) touched.block(b);
            for (short b : info.address_blocks) touched.block(b);
            if (!moved) continue;
            for (int e : m->entries_of(id))
                if (m->walk_position(e) >= 0) touched.inode(m->entries()[e].inode);
        }
    }
}

bool is_directory(const VolumeModel &m, int id) {
    return m.inode(id).record.file_type == 'd' || !m.entries_of(id).empty();
}

// Whether the page can take the change piece by piece: the rows of the tree
// are known by their entry's slot, a directory's rows lie below its one
// name, and a block has one owner.
bool followable(const VolumeModel &before, const VolumeModel &after, const Touched &touched) {
    for (const VolumeModel *m : {&before, &after})
        if (!m->error().empty() || !m->faults().empty()) return false;
    for (int id : touched.inodes) {
        for (const VolumeModel *m : {&before, &after}) {
            if (!m->inode(id).faults.empty()) return false;
            if (is_directory(*m, id) && m->inode(id).names.size() > 1) return false;
        }
        const bool reached_both = before.inode(id).reached && after.inode(id).reached;
        if (reached_both && (is_directory(before, id) || is_directory(after, id)) && names_moved(before, after, id))
            return false;
    }
    for (int b : touched.blocks)
        if (before.block(b).also_owner != kNone || after.block(b).also_owner != kNone) return false;
    return true;
}

bool block_differs(const VolumeModel &before, const VolumeModel &after, int b) {
    const model::BlockInfo &x = before.block(b), &y = after.block(b);
    return x.role != y.role || x.owner != y.owner || doc_index(x) != doc_index(y) ||
           before.block_bit(b) != after.block_bit(b);
}

bool inode_differs(const VolumeModel &before, const VolumeModel &after, int id) {
    const model::INodeInfo &x = before.inode(id), &y = after.inode(id);
    return inode_code(x) != inode_code(y) || x.record.file_type != y.record.file_type ||
           x.record.file_size != y.record.file_size || x.record.link_count != y.record.link_count ||
           x.blocks.size() != y.blocks.size() || x.names != y.names;
}

// [id, code] for a free inode, else [id, code, type, size, link count,
// blocks, [names]]: its entry in /api/inodes and what its rows of the tree show.
void write_inode(JsonWriter &out, const VolumeModel &m, int id) {
    const model::INodeInfo &info = m.inode(id);
    const char code = inode_code(info);
    out.begin_array().value(id).value(std::string(1, code));
    if (code != '.') {
        out.value(type_text(info.record.file_type))
            .value(static_cast<int64_t>(info.record.file_size))
            .value(static_cast<int>(info.record.link_count))
            .value(static_cast<int64_t>(info.blocks.size()));
        out.begin_array();
        for (const std::string &n : info.names) out.value(n);
        out.end_array();
    }
    out.end_array();
}

// The rows of the tree that changed, as the page applies them in turn:
// {"remove": key} takes out the row of that key and the rows below it;
// {"insert": [rows], "after": key} puts rows in after the row of that key
// and the rows below it, or {"insert": [rows], "in": key} first below it.
class TreeOps {
public:
    TreeOps(const VolumeModel &before, const VolumeModel &after, const Touched &touched, JsonWriter &out)
        : before_(before), after_(after), touched_(touched), out_(out), covered_(kInodeCount, 0) {}

    void write() {
        group(before_, before_blocks_);
        group(after_, after_blocks_);
        // Each directory in the order of the walk, so that one whose rows a
        // directory above it took out or put in is passed over.
        std::vector<std::pair<int, int>> dirs;  // place in the walk, directory
        for (const auto &[dir, blocks] : after_blocks_)
            if (entered(before_, dir) && entered(after_, dir)) dirs.emplace_back(place(after_, dir), dir);
        for (const auto &[dir, blocks] : before_blocks_)
            if (!after_blocks_.count(dir) && entered(before_, dir) && entered(after_, dir))
                dirs.emplace_back(place(after_, dir), dir);
        std::sort(dirs.begin(), dirs.end());
        out_.key("tree").begin_array();
        for (const auto &[at, dir] : dirs)
            if (!covered_[dir]) directory(dir);
        out_.end_array();
    }

private:
    using Blocks = std::map<int, std::vector<int>>;  // directory -> its touched entry blocks, by their place

    static bool entered(const VolumeModel &m, int dir) { return dir == 0 || m.entered_by(dir) >= 0; }
    static int place(const VolumeModel &m, int dir) { return dir == 0 ? -1 : m.walk_position(m.entered_by(dir)); }

    // The entry blocks whose slots may name other rows: their bytes differ,
    // or they are another directory's, or no longer (or not yet) one's.
    void group(const VolumeModel &m, Blocks &blocks) {
        for (int b : touched_.blocks) {
            const model::BlockInfo &x = before_.block(b), &y = after_.block(b);
            const bool moved = x.role != y.role || x.owner != y.owner;
            if (m.block(b).role == model::Role::dentries && (touched_.written[b] || moved))
                blocks[m.block(b).owner].push_back(b);
        }
        for (auto &[dir, list] : blocks)
            std::sort(list.begin(), list.end(), [&](int x, int y) { return m.block(x).index < m.block(y).index; });
    }

    // The entries of dir in block b that are rows of the tree, in slot order.
    static std::vector<int> rows_in(const VolumeModel &m, int dir, int b) {
        const std::vector<int> &all = m.entries_of(dir);
        const int index = m.block(b).index;
        auto at = std::lower_bound(all.begin(), all.end(), index,
                                   [&](int e, int wanted) { return m.entries()[e].block_index < wanted; });
        std::vector<int> rows;
        for (; at != all.end() && m.entries()[*at].block_index == index; ++at)
            if (m.walk_position(*at) >= 0) rows.push_back(*at);
        return rows;
    }

    static bool same_row(const Entry &x, const Entry &y) {
        return x.inode == y.inode && x.name == y.name && x.entered == y.entered;
    }

    void directory(int dir) {
        std::map<int, int> kept;  // key -> entry before
        for (int b : before_blocks_[dir])
            for (int e : rows_in(before_, dir, b)) kept[tree_key(before_.entries()[e])] = e;
        std::map<int, int> now;  // key -> entry after
        for (int b : after_blocks_[dir])
            for (int e : rows_in(after_, dir, b)) now[tree_key(after_.entries()[e])] = e;
        for (const auto &[key, e] : kept) {
            const auto there = now.find(key);
            if (there != now.end() && same_row(before_.entries()[e], after_.entries()[there->second])) continue;
            out_.begin_object().member("remove", key).end_object();
            cover(before_, e);
        }
        for (int b : after_blocks_[dir]) {
            for (int e : rows_in(after_, dir, b)) {
                const int key = tree_key(after_.entries()[e]);
                const auto there = kept.find(key);
                if (there != kept.end() && same_row(before_.entries()[there->second], after_.entries()[e])) continue;
                insert(dir, e);
            }
        }
    }

    // The row of entry e and the rows below it.
    static std::pair<int, int> subtree(const VolumeModel &m, int e) {
        const auto &order = m.walk_order();
        const int from = m.walk_position(e);
        int to = from + 1;
        while (to < static_cast<int>(order.size()) && order[to].depth > order[from].depth) ++to;
        return {from, to};
    }

    void cover(const VolumeModel &m, int e) {
        const auto [from, to] = subtree(m, e);
        for (int p = from; p < to; ++p) {
            const Entry &row = m.entries()[m.walk_order()[p].entry];
            if (row.entered && valid_inode_id(row.inode)) covered_[row.inode] = 1;
        }
    }

    void insert(int dir, int e) {
        // The row before it among its directory's: the one after whose rows it goes.
        const std::vector<int> &all = after_.entries_of(dir);
        int before = -1;
        for (auto at = std::find(all.begin(), all.end(), e); at != all.begin();) {
            --at;
            if (after_.walk_position(*at) >= 0) {
                before = *at;
                break;
            }
        }
        out_.begin_object().key("insert").begin_array();
        const auto [from, to] = subtree(after_, e);
        for (int p = from; p < to; ++p) tree_row(out_, after_, after_.walk_order()[p]);
        out_.end_array();
        if (before >= 0)
            out_.member("after", tree_key(after_.entries()[before]));
        else
            out_.member("in", dir == 0 ? kRootKey : tree_key(after_.entries()[after_.entered_by(dir)]));
        out_.end_object();
        cover(after_, e);
    }

    const VolumeModel &before_, &after_;
    const Touched &touched_;
    JsonWriter &out_;
    std::vector<char> covered_;
    Blocks before_blocks_, after_blocks_;
};

void write_bytes(JsonWriter &out, const char *name, const std::vector<std::pair<int, int>> &bytes) {
    out.key(name).begin_array();
    for (const auto &[at, value] : bytes) out.begin_array().value(at).value(value).end_array();
    out.end_array();
}

}  // namespace

bool write_delta(JsonWriter &out, const VolumeModel &before, const VolumeModel &after, const std::vector<int> &pieces,
                 const check::Report &after_report) {
    Touched touched;
    std::vector<std::pair<int, int>> block_bits, inode_bits;
    touched_by_pieces(before, after, pieces, touched, block_bits, inode_bits);
    touched_by_contents(before, after, touched);
    touched_by_inodes(before, after, touched);
    if (!followable(before, after, touched)) return false;
    std::sort(touched.blocks.begin(), touched.blocks.end());
    std::sort(touched.inodes.begin(), touched.inodes.end());

    out.key("blocks").begin_array();
    for (int b : touched.blocks) {
        if (!block_differs(before, after, b)) continue;
        const model::BlockInfo &info = after.block(b);
        out.begin_array().value(b).value(model::role_name(info.role)).value(std::string(1, role_code(info.role)));
        out.value(static_cast<int>(info.owner)).value(doc_index(info)).value(after.block_bit(b) ? 1 : 0).end_array();
    }
    out.end_array().key("inodes").begin_array();
    for (int id : touched.inodes)
        if (inode_differs(before, after, id)) write_inode(out, after, id);
    out.end_array();
    write_bytes(out, "block_bits", block_bits);
    write_bytes(out, "inode_bits", inode_bits);
    TreeOps(before, after, touched, out).write();
    out.member("clean", clean(after, after_report)).key("problems").begin_array();
    for (const std::string &p : after_report.problems) out.value(p);
    out.end_array();
    return true;
}

}  // namespace view

}  // namespace simfs
