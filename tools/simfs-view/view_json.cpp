// The view's JSON documents. Per-block and per-inode arrays are kept flat
// (one code letter per block in a string) so that the full map of a volume is
// a few hundred kilobytes and quick to build, send and draw.
#include "view_json.h"

#include "format/record_display.h"

#include <sstream>

namespace view {

using namespace layout;
using model::Role;

namespace {

// One letter per block for the page's colours.
char role_code(Role role) {
    switch (role) {
    case Role::free: return '.';
    case Role::dentries: return 'e';
    case Role::data: return 'd';
    case Role::single_indirect: return 's';
    case Role::double_indirect: return 'i';
    case Role::second_level: return 't';
    case Role::unowned: return 'u';
    }
    return '?';
}

// One letter per inode: free, file, directory, allocated but named by
// nothing, reached but free in the bitmap, or of a damaged type.
char inode_code(const model::InodeInfo &info) {
    if (!info.allocated && !info.reached) return '.';
    if (!info.reached) return 'o';
    if (!info.allocated) return 'x';
    if (info.record.file_type == 'f') return 'f';
    if (info.record.file_type == 'd') return 'd';
    return '?';
}

std::string type_text(char type) {
    if (type == 'f' || type == 'd') return std::string(1, type);
    return type == '\0' ? "" : "?";
}

std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

std::string stat_text(const INode &record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

json names_json(const std::vector<std::string> &names) {
    json list = json::array();
    for (const std::string &n : names) list.push_back(n);
    return list;
}

json ids_json(const std::vector<short> &ids) { return json(std::vector<int>(ids.begin(), ids.end())); }

// The used entries of an address block, as [entry, id] pairs.
json used_entries(const model::VolumeModel &m, int block) {
    json used = json::array();
    const std::vector<short> entries = m.addresses(block);
    for (int j = 0; j < kAddrsPerBlock; ++j)
        if (entries[j] != kNone) used.push_back({j, entries[j]});
    return used;
}

std::string first_name(const model::VolumeModel &m, int id) {
    if (!valid_inode_id(id) || m.inode(id).names.empty()) return "";
    return m.inode(id).names.front();
}

}  // namespace

json summary_json(const model::VolumeModel &m, uint64_t generation) {
    const SuperBlock &sb = m.super_block();
    return {{"blocks_total", sb.data_block_num},
            {"blocks_free", sb.avail_block_num},
            {"inodes_total", sb.inode_num},
            {"inodes_free", sb.avail_inode_num},
            {"block_num", sb.block_num},
            {"generation", generation},
            {"error", m.error()},
            {"faults", m.faults()}};
}

namespace {

// [block, owner, other owner] for every block that two lists reach.
json shared_json(const model::VolumeModel &m) {
    json shared = json::array();
    for (int b = 0; b < kDataBlocks; ++b)
        if (m.block(b).also_owner != kNone) shared.push_back({b, m.block(b).owner, m.block(b).also_owner});
    return shared;
}

}  // namespace

json blocks_json(const model::VolumeModel &m) {
    std::vector<const char *> roles(kDataBlocks);
    std::vector<int> owners(kDataBlocks), indexes(kDataBlocks);
    std::string kinds(kDataBlocks, '.'), bits(kDataBlocks, '0');
    for (int b = 0; b < kDataBlocks; ++b) {
        const model::BlockInfo &info = m.block(b);
        roles[b] = model::role_name(info.role);
        owners[b] = info.owner;
        indexes[b] = model::is_address(info.role) ? -1 : info.index;
        kinds[b] = role_code(info.role);
        bits[b] = m.block_bit(b) ? '1' : '0';
    }
    return {{"count", kDataBlocks}, {"roles", roles},   {"owners", owners}, {"index", indexes},
            {"kinds", kinds},       {"bits", bits},     {"shared", shared_json(m)}};
}

json inodes_json(const model::VolumeModel &m) {
    std::string types(kInodeCount, '.');
    json records = json::object();
    for (int id = 0; id < kInodeCount; ++id) {
        const model::InodeInfo &info = m.inode(id);
        types[id] = inode_code(info);
        if (types[id] == '.') continue;
        records[std::to_string(id)] = {{"type", type_text(info.record.file_type)},
                                       {"size", info.record.file_size},
                                       {"link_count", info.record.link_count},
                                       {"blocks", info.blocks.size()},
                                       {"name", first_name(m, id)},
                                       {"names", info.names.size()}};
    }
    return {{"count", kInodeCount}, {"types", types}, {"records", records}};
}

json bitmaps_json(const model::VolumeModel &m) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(m.bytes().data());
    return {{"block_bitmap_offset", kBlockBitmapOffset},
            {"inode_bitmap_offset", kInodeBitmapOffset},
            {"block_bitmap", hex(bytes + kBlockBitmapOffset, kBlockBitmapSize)},
            {"inode_bitmap", hex(bytes + kInodeBitmapOffset, kInodeBitmapSize)}};
}

// The tree in walk order, one node per entry (the root first), each with its
// depth: a directory's entries follow it when the walk entered it there.
json tree_json(const model::VolumeModel &m) {
    json nodes = json::array();
    auto node = [&](int id, const std::string &name, const std::string &path, int depth, bool entered) {
        json n = {{"id", id}, {"name", name}, {"path", path}, {"depth", depth}, {"entered", entered}};
        if (valid_inode_id(id)) {
            const model::InodeInfo &info = m.inode(id);
            n["type"] = type_text(info.record.file_type);
            n["size"] = info.record.file_size;
            n["link_count"] = info.record.link_count;
            n["names"] = names_json(info.names);
        }
        nodes.push_back(std::move(n));
    };
    node(0, "/", "/", 0, true);
    for (const model::VolumeModel::Step &step : m.walk_order()) {
        const model::Entry &e = m.entries()[step.entry];
        node(e.inode, e.name, m.path_of(e), step.depth, e.entered);
    }
    return nodes;
}

bool clean(const model::VolumeModel &m, const check::Report &report) { return m.error().empty() && report.clean(); }

json findings_json(const model::VolumeModel &m, const check::Report &report) {
    std::vector<int> unowned, bit_clear, orphans, inode_bit_clear;
    for (int b = 0; b < kDataBlocks; ++b) {
        if (m.block(b).role == Role::unowned) unowned.push_back(b);
        if (m.block(b).owner != kNone && !m.block_bit(b)) bit_clear.push_back(b);
    }
    json faults = json::array();
    for (const std::string &f : m.faults()) faults.push_back({{"inode", -1}, {"text", f}});
    for (int id = 0; id < kInodeCount; ++id) {
        const model::InodeInfo &info = m.inode(id);
        if (info.allocated && !info.reached) orphans.push_back(id);
        if (info.reached && !info.allocated) inode_bit_clear.push_back(id);
        for (const std::string &f : info.faults) faults.push_back({{"inode", id}, {"text", f}});
    }
    json problems = json::array();
    for (const std::string &p : report.problems) problems.push_back(p);
    return {{"clean", clean(m, report)},
            {"problems", problems},
            {"unowned", unowned},
            {"bit_clear", bit_clear},
            {"shared", shared_json(m)},
            {"orphans", orphans},
            {"inode_bit_clear", inode_bit_clear},
            {"faults", faults}};
}

json inode_json(const model::VolumeModel &m, int id) {
    const model::InodeInfo &info = m.inode(id);
    const INode &r = info.record;
    json address = json::array();
    for (short b : info.address_blocks)
        address.push_back({{"block", b}, {"role", model::role_words(m.block(b).role)}, {"entries", used_entries(m, b)}});
    return {{"id", id},
            {"record_id", r.inode_id},
            {"type", type_text(r.file_type)},
            {"size", r.file_size},
            {"size_text", format_size(r.file_size)},
            {"create_time", format_time(r.create_time)},
            {"modify_time", format_time(r.modify_time)},
            {"link_count", r.link_count},
            {"direct", std::vector<int>(std::begin(r.direct_addr), std::end(r.direct_addr))},
            {"indirect", r.indirect_addr},
            {"double_indirect", r.double_indirect_addr},
            {"allocated", info.allocated},
            {"reached", info.reached},
            {"offset", inode_offset(id)},
            {"blocks", ids_json(info.blocks)},
            {"address_blocks", ids_json(info.address_blocks)},
            {"address", address},
            {"names", names_json(info.names)},
            {"faults", names_json(info.faults)},
            {"stat", stat_text(r)}};
}

json block_json(const model::VolumeModel &m, int id) {
    const model::BlockInfo &info = m.block(id);
    json paths = json::array();
    for (int owner : {static_cast<int>(info.owner), static_cast<int>(info.also_owner)})
        if (owner != kNone)
            for (const std::string &n : m.inode(owner).names) paths.push_back(n);
    json doc = {{"id", id},
                {"offset", block_offset(id)},
                {"role", model::role_name(info.role)},
                {"kind", model::role_words(info.role)},
                {"owner", info.owner},
                {"also_owner", info.also_owner},
                {"index", model::is_address(info.role) ? -1 : info.index},
                {"address_index", info.address_index},
                {"bit", m.block_bit(id)},
                {"paths", paths},
                {"hex", hex(m.block_bytes(id), kBlockSize)}};
    if (info.role == Role::dentries) {
        json slots = json::array();
        for (const Dentry &d : m.slots(id)) slots.push_back({d.inode_id, (d.name())});
        doc["slots"] = slots;
    }
    if (model::is_address(info.role)) doc["entries"] = used_entries(m, id);
    return doc;
}

json change_json(const ChangeRecord &record) {
    const model::Change &c = record.change;
    return {{"generation", record.generation},   {"time_ms", record.unix_ms},
            {"summary", c.summary()},    {"clauses", names_json(c.clauses)},
            {"inodes_taken", c.inodes_taken},    {"inodes_freed", c.inodes_freed},
            {"inodes_changed", c.inodes_changed}, {"blocks_taken", c.blocks_taken},
            {"blocks_freed", c.blocks_freed},    {"blocks_written", c.blocks_written}};
}

std::string json_text(const json &document) {
    // Names are bytes, not always UTF-8: such a byte is sent as U+FFFD.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string script_safe(const json &document) {
    const std::string text = json_text(document);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace view
