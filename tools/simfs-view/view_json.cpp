// simfs_view: the view's JSON documents. Per-block and per-inode arrays are kept flat
// (one code letter per block in a string) so that the full map of a volume is
// a few hundred kilobytes and quick to build, send and draw.
#include "view_json.h"

#include <map>
#include <sstream>

#include "format/record_display.h"
#include "json_writer.h"

namespace simfs {

namespace view {

using namespace layout;
using model::Role;

// One letter per block for the page's colours.
char role_code(Role role) {
    // There is no default case, so a compiler that checks switches over enums can point out a role
    // added without a letter. The '?' below is left for a value outside the listed ones.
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
char inode_code(const model::INodeInfo &info) {
    // The order of the tests matters: the type letter is reached only when the bitmap and the walk
    // agree that the inode is in use. A free inode whose record still says 'f' therefore gives
    // '.', and an allocated one that nothing names gives 'o' whatever its type.
    if (!info.allocated && !info.reached) return '.';
    if (!info.reached) return 'o';
    if (!info.allocated) return 'x';
    if (info.record.file_type == 'f') return 'f';
    if (info.record.file_type == 'd') return 'd';
    return '?';
}

// An address block's own place is told elsewhere, as "address_index" in block_json, so its index
// here cannot be mistaken for a position among the data blocks.
int doc_index(const model::BlockInfo &info) { return model::is_address(info.role) ? -1 : info.index; }

// A damaged type byte becomes "?" rather than going out raw, so the text is plain ASCII whatever
// the record holds.
std::string type_text(char type) {
    if (type == 'f' || type == 'd') return std::string(1, type);
    return type == '\0' ? "" : "?";
}

namespace {

// The text is sized first and each byte fills its own two places: byte 0x3f at i = 1 puts '3' at 2
// and 'f' at 3. The bytes must be unsigned, since a negative value shifted right would index
// before the digits.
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

// The list starts as an explicit array because a default json is null: an inode without names must
// give [] and not null.
json names_json(const std::vector<std::string> &names) {
    json list = json::array();
    for (const std::string &n : names) list.push_back(n);
    return list;
}

json ids_json(const std::vector<short> &ids) { return json(std::vector<int>(ids.begin(), ids.end())); }

// The used entries of an address block, as [entry, id] pairs.
json used_entries(const model::VolumeModel &m, int block) {
    // Holes are left out, so each pair carries its position: entries 5, -1, 7 give [[0,5],[2,7]].
    // The loop does not look at the vector's size and relies on addresses() giving kAddrsPerBlock
    // entries.
    json used = json::array();
    const std::vector<short> entries = m.addresses(block);
    for (int j = 0; j < kAddrsPerBlock; ++j)
        if (entries[j] != kNone) used.push_back({j, entries[j]});
    return used;
}

// The id is checked before the model is asked for the inode. An inode with several links gives
// just the first of its names; an unnamed one gives the empty text.
std::string first_name(const model::VolumeModel &m, int id) {
    if (!valid_inode_id(id) || m.inode(id).names.empty()) return "";
    return m.inode(id).names.front();
}

}  // namespace

json summary_json(const model::VolumeModel &m, uint64_t generation) {
    const SuperBlock &sb = m.super_block();
    // The totals and free counts are the ones the super block states, not counts made from the
    // bitmaps or the walk, so on a damaged volume they may disagree with the other documents.
    // ViewServer::summary_text adds the status and the clean flag to this object.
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
    // The blocks and the findings documents both take their "shared" member from here, so they
    // name the same blocks in the same order.
    json shared = json::array();
    for (int b = 0; b < kDataBlocks; ++b)
        if (m.block(b).also_owner != kNone) shared.push_back({b, m.block(b).owner, m.block(b).also_owner});
    return shared;
}

}  // namespace

std::string blocks_text(const model::VolumeModel &m) {
    // The writer emits text strictly in order, so each array needs its own pass over the blocks.
    // The letters and bits are gathered during the last pass and written once that array is
    // closed. Position b means block b in all of them.
    std::string kinds(kDataBlocks, '.'), bits(kDataBlocks, '0');
    JsonWriter out;
    out.begin_object().member("count", kDataBlocks).key("roles").begin_array();
    for (int b = 0; b < kDataBlocks; ++b) out.value(model::role_name(m.block(b).role));
    out.end_array().key("owners").begin_array();
    for (int b = 0; b < kDataBlocks; ++b) out.value(static_cast<int>(m.block(b).owner));
    out.end_array().key("index").begin_array();
    for (int b = 0; b < kDataBlocks; ++b) {
        const model::BlockInfo &info = m.block(b);
        out.value(doc_index(info));
        kinds[b] = role_code(info.role);
        bits[b] = m.block_bit(b) ? '1' : '0';
    }
    out.end_array().member("kinds", kinds).member("bits", bits);
    out.key("shared").raw(json_text(shared_json(m)));
    return out.end_object().take();
}

std::string inodes_text(const model::VolumeModel &m) {
    // The letters are worked out for all inodes first, since "types" is written before the records
    // and the second loop uses them to choose which records to write.
    std::string types(kInodeCount, '.');
    for (int id = 0; id < kInodeCount; ++id) types[id] = inode_code(m.inode(id));
    JsonWriter out;
    out.begin_object().member("count", kInodeCount).member("types", types).key("records").begin_object();
    for (int id = 0; id < kInodeCount; ++id) {
        // An inode that is only allocated or only reached still gets a record. An id missing from
        // "records" is thus exactly one whose letter is '.'.
        if (types[id] == '.') continue;
        const model::INodeInfo &info = m.inode(id);
        out.key(std::to_string(id).c_str()).begin_object();
        // Here "blocks" and "names" are counts, to keep the document small; inode_json gives the
        // lists themselves under the same member names.
        out.member("type", type_text(info.record.file_type))
            .member("size", static_cast<int64_t>(info.record.file_size))
            .member("link_count", static_cast<int>(info.record.link_count))
            .member("blocks", static_cast<int64_t>(info.blocks.size()))
            .member("name", first_name(m, id))
            .member("names", static_cast<int64_t>(info.names.size()));
        out.end_object();
    }
    return out.end_object().end_object().take();
}

std::string bitmaps_text(const model::VolumeModel &m) {
    // These are the bytes as the image stores them, not rebuilt from block_bit(), so their offsets
    // on the page match the image.
    const std::string blocks = m.image().bytes(kBlockBitmapOffset, kBlockBitmapSize);
    const std::string inodes = m.image().bytes(kInodeBitmapOffset, kInodeBitmapSize);
    JsonWriter out;
    out.begin_object()
        .member("block_bitmap_offset", kBlockBitmapOffset)
        .member("inode_bitmap_offset", kInodeBitmapOffset)
        .member("block_bitmap", hex(reinterpret_cast<const unsigned char *>(blocks.data()), blocks.size()))
        .member("inode_bitmap", hex(reinterpret_cast<const unsigned char *>(inodes.data()), inodes.size()));
    return out.end_object().take();
}

namespace {

// The root and the entries are written by this one function, so that every row has the same
// members in the same order.
void tree_node(JsonWriter &out, const model::VolumeModel &m, int key, int id, const std::string &name,
               const std::string &path, int depth, bool entered) {
    out.begin_object().member("key", key).member("id", id).member("name", name).member("path", path);
    out.member("depth", depth).member("entered", entered);
    // An entry of a damaged directory can name an inode that does not exist. Its row is still
    // written, but without type, size, link count and names, because there is no inode to read
    // them from.
    if (valid_inode_id(id)) {
        const model::INodeInfo &info = m.inode(id);
        out.member("type", type_text(info.record.file_type))
            .member("size", static_cast<int64_t>(info.record.file_size))
            .member("link_count", static_cast<int>(info.record.link_count));
        out.key("names").begin_array();
        for (const std::string &n : info.names) out.value(n);
        out.end_array();
    }
    out.end_object();
}

}  // namespace

// With 32 entries to a block, slot 5 of block 3 has key 3 * 32 + 5 = 101. Keys do not collide as
// long as the slot stays below kDentriesPerBlock, and none is negative, so none equals kRootKey.
// The key follows the place and not the name: an entry renamed in its slot keeps its key.
int tree_key(const model::Entry &e) { return e.block * kDentriesPerBlock + e.slot; }

void tree_row(JsonWriter &out, const model::VolumeModel &m, const model::VolumeModel::Step &step) {
    // A step holds an index into entries() of the same model, so a step of one model must not be
    // used with another.
    const model::Entry &e = m.entries()[step.entry];
    tree_node(out, m, tree_key(e), e.inode, e.name, m.path_of(e), step.depth, e.entered);
}

// The tree in walk order, one node per entry (the root first), each with its
// depth: a directory's entries follow it when the walk entered it there.
std::string tree_text(const model::VolumeModel &m) {
    JsonWriter out;
    out.begin_array();
    // No entry names the root, so its row is made by hand. The rows form a flat list, and only
    // their order and depth tell which directory a row belongs to; sorting them would lose the
    // tree.
    tree_node(out, m, kRootKey, 0, "/", "/", 0, true);
    for (const model::VolumeModel::Step &step : m.walk_order()) tree_row(out, m, step);
    return out.end_array().take();
}

bool clean(const model::VolumeModel &m, const check::Report &report) { return m.error().empty() && report.clean(); }

std::string findings_text(const model::VolumeModel &m, const check::Report &report) {
    std::vector<int> unowned, bit_clear, orphans, inode_bit_clear;
    for (int b = 0; b < kDataBlocks; ++b) {
        if (m.block(b).role == Role::unowned) unowned.push_back(b);
        // A list holds this block while the bitmap calls it free, so an allocation that trusts the
        // bitmap could hand it out a second time.
        if (m.block(b).owner != kNone && !m.block_bit(b)) bit_clear.push_back(b);
    }
    // The faults get a writer of their own because they are found in the same pass over the inodes
    // as the two id lists, which come before them in the document. The finished text is put in at
    // the end. Faults of the volume as a whole carry inode -1.
    JsonWriter faults;
    faults.begin_array();
    for (const std::string &f : m.faults()) faults.begin_object().member("inode", -1).member("text", f).end_object();
    for (int id = 0; id < kInodeCount; ++id) {
        const model::INodeInfo &info = m.inode(id);
        // These two tests are the ones behind the letters 'o' and 'x' in inode_code; a change to
        // one place needs the same change in the other, or the map and the findings disagree.
        if (info.allocated && !info.reached) orphans.push_back(id);
        if (info.reached && !info.allocated) inode_bit_clear.push_back(id);
        for (const std::string &f : info.faults)
            faults.begin_object().member("inode", id).member("text", f).end_object();
    }
    faults.end_array();
    JsonWriter out;
    out.begin_object().member("clean", clean(m, report)).key("problems").begin_array();
    for (const std::string &p : report.problems) out.value(p);
    out.end_array();
    out.key("unowned").numbers(unowned).key("bit_clear").numbers(bit_clear);
    out.key("shared").raw(json_text(shared_json(m)));
    out.key("orphans").numbers(orphans).key("inode_bit_clear").numbers(inode_bit_clear);
    out.key("faults").raw(faults.take());
    return out.end_object().take();
}

namespace {

// A null value marks bytes that carry nothing, such as padding; the number zero is a real value.
json field(const char *name, int at, int size, json value) {
    return {{"name", name}, {"at", at}, {"size", size}, {"value", std::move(value)}};
}

}  // namespace

json record_fields(const INode &r) {
    // Taken as unsigned so that a byte of 128 or more does not compare as negative. A printable
    // type is sent as a letter, any other as its number: 'f' gives "f", a zero byte gives 0. A
    // lone high byte would not be valid UTF-8 in a string.
    const auto type = static_cast<unsigned char>(r.file_type);
    // The fields are listed in slot order and leave no gap: 2 + 1 + 1 + 4 + 4 + 4 + 2 + 20 + 2 + 2
    // + 2 = 44 bytes of record, then the unused rest.
    json fields = json::array();
    fields.push_back(field("inode_id", kInodeIdAt, 2, r.inode_id));
    fields.push_back(
        field("file_type", kInodeTypeAt, 1, type >= 32 && type < 127 ? json(std::string(1, r.file_type)) : json(type)));
    fields.push_back(field("padding", kInodeTypeAt + 1, 1, nullptr));
    fields.push_back(field("file_size", kInodeSizeAt, 4, r.file_size));
    // The text is added to the field pushed last, so this line must directly follow the push of
    // its field; the same holds for the two times below.
    fields.back()["text"] = format_size(r.file_size);
    fields.push_back(field("create_time", kInodeCreateTimeAt, 4, r.create_time));
    fields.back()["text"] = format_time(r.create_time);
    fields.push_back(field("modify_time", kInodeModifyTimeAt, 4, r.modify_time));
    fields.back()["text"] = format_time(r.modify_time);
    fields.push_back(field("link_count", kInodeLinksAt, 2, r.link_count));
    for (int i = 0; i < kDirectAddrs; ++i)
        fields.push_back(
            field(("direct_addr[" + std::to_string(i) + "]").c_str(), inode_direct_at(i), 2, r.direct_addr[i]));
    fields.push_back(field("indirect_addr", kInodeIndirectAt, 2, r.indirect_addr));
    fields.push_back(field("double_indirect_addr", kInodeDoubleIndirectAt, 2, r.double_indirect_addr));
    fields.push_back(field("padding", kInodeDoubleIndirectAt + 2, 2, nullptr));
    // The slot is longer than the record: 64 - 44 = 20 bytes are left, shown so that the fields
    // cover the whole of the slot's hex.
    fields.push_back(field("unused", kInodeRecordSize, kInodeSlotSize - kInodeRecordSize, nullptr));
    return fields;
}

namespace {

// The used entries of an address block folded into runs: entries from..to
// naming blocks first..last, one after the other. Holes (-1) end a run, and
// an id outside the data area is a run of its own, marked.
json entry_runs(const std::vector<short> &entries, int &used) {
    // Entries 7, 8, 9, -1, 12 followed by holes give two runs, 0..2 naming 7..9 and 4..4 naming
    // 12, and `used` becomes 4. A large file laid out in order thus needs a few runs instead of
    // hundreds of pairs.
    json runs = json::array();
    used = 0;
    for (int j = 0; j < kAddrsPerBlock;) {
        const short b = entries[j];
        if (b == kNone) {
            ++j;
            continue;
        }
        int k = j;
        const bool inside = valid_block_id(b);
        // The bound is tested before the next entry is read. An id outside the data area never
        // enters the loop, so it stays alone even if the next id follows it, and a run inside
        // stops at the last valid block. The sum is an int, so it cannot wrap at the largest
        // short.
        while (inside && k + 1 < kAddrsPerBlock && entries[k + 1] == entries[k] + 1 && valid_block_id(entries[k + 1]))
            ++k;
        json run = {{"from", j}, {"to", k}, {"first", b}, {"last", entries[k]}};
        if (!inside) run["outside"] = true;
        runs.push_back(std::move(run));
        used += k - j + 1;
        // The next run starts after the last entry taken, which also guarantees progress when the
        // run is a single entry.
        j = k + 1;
    }
    return runs;
}

json address_node(const model::VolumeModel &m, int block) {
    json node = {{"block", block}};
    // A block outside the data area cannot be read, so its node has neither "runs" nor "used";
    // callers must ask for "used" with a default.
    if (!valid_block_id(block)) {
        node["outside"] = true;
        return node;
    }
    int used = 0;
    node["runs"] = entry_runs(m.addresses(block), used);
    node["used"] = used;
    return node;
}

// The address tree as the record names it: the ten direct slots, the
// single-indirect block with its used entries, the double-indirect block
// with each second-level block it names and their entries.
json address_tree(const model::VolumeModel &m, const INode &r) {
    // Unused direct slots are kept as they are, so the position in the array is the slot number.
    json direct = json::array();
    for (int i = 0; i < kDirectAddrs; ++i) direct.push_back(r.direct_addr[i]);
    // Both members are present from the start, so null means that the record names no such block.
    json tree = {{"direct", direct}, {"single", nullptr}, {"double", nullptr}};
    if (r.indirect_addr != kNone) tree["single"] = address_node(m, r.indirect_addr);
    if (r.double_indirect_addr != kNone) {
        json node = {{"block", static_cast<int>(r.double_indirect_addr)}};
        if (!valid_block_id(r.double_indirect_addr)) {
            node["outside"] = true;
        } else {
            json children = json::array();
            int total = 0;
            const std::vector<short> first_level = m.addresses(r.double_indirect_addr);
            // A damaged block may name one second-level block many times (a
            // block of zeros names block 0 512 times): its entries are told
            // once, at its first entry, and each later one says so.
            std::map<int, size_t> told_as;  // block -> its child
            for (int j = 0; j < kAddrsPerBlock; ++j) {
                if (first_level[j] == kNone) continue;
                const auto told = told_as.find(first_level[j]);
                json child;
                if (told == told_as.end()) {
                    // The index is noted before the child is added, when the size is the place it
                    // will take. An index is kept rather than a reference because adding children
                    // may move the earlier ones.
                    told_as[first_level[j]] = children.size();
                    child = address_node(m, first_level[j]);
                } else {
                    // This reference is good only until the push_back below, so everything needed
                    // from the first telling is copied here.
                    const json &first = children[told->second];
                    child = {{"block", first_level[j]}, {"again", first["entry"]}, {"used", first.value("used", 0)}};
                    if (first.contains("outside")) child["outside"] = true;
                }
                // Set on every child, since a later repeat reads the first one's "entry" through a
                // const reference, where the key has to exist.
                child["entry"] = j;
                // A repeated block counts again each time: two entries naming a block with 10 used
                // entries add 20. A block outside the area adds 0.
                total += child.value("used", 0);
                children.push_back(std::move(child));
            }
            // The count is taken before the children are moved into the node; afterwards the array
            // would be empty.
            node["used"] = children.size();
            node["children"] = std::move(children);
            node["blocks"] = total;
        }
        // The engine never follows a directory's double-indirect address.
        if (r.file_type == 'd') node["unfollowed"] = true;
        tree["double"] = std::move(node);
    }
    return tree;
}

}  // namespace

json inode_json(const model::VolumeModel &m, int id) {
    const model::INodeInfo &info = m.inode(id);
    const INode &r = info.record;
    json address = json::array();
    for (short b : info.address_blocks)
        address.push_back(
            {{"block", b}, {"role", model::role_words(m.block(b).role)}, {"entries", used_entries(m, b)}});
    const std::string slot = m.image().bytes(inode_offset(id), kInodeSlotSize);
    // "id" is the slot asked for and "record_id" the number stored in it; a difference shows
    // damage. The block lists are the model's, while "address_tree" is followed from the record
    // itself and so can also show addresses outside the data area.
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
            {"stat", stat_text(r)},
            {"fields", record_fields(r)},
            {"slot_hex", hex(reinterpret_cast<const unsigned char *>(slot.data()), slot.size())},
            {"address_tree", address_tree(m, r)}};
}

json block_json(const model::VolumeModel &m, int id) {
    const model::BlockInfo &info = m.block(id);
    json paths = json::array();
    // A block that two lists reach gives the names of both owners, the first owner's before the
    // other's. kNone is skipped because it is no inode to look up.
    for (int owner : {static_cast<int>(info.owner), static_cast<int>(info.also_owner)})
        if (owner != kNone)
            for (const std::string &n : m.inode(owner).names) paths.push_back(n);
    json doc = {{"id", id},
                {"offset", block_offset(id)},
                {"role", model::role_name(info.role)},
                {"kind", model::role_words(info.role)},
                {"owner", info.owner},
                {"also_owner", info.also_owner},
                {"index", doc_index(info)},
                {"address_index", info.address_index},
                {"bit", m.block_bit(id)},
                {"paths", paths},
                {"hex", hex(m.block_bytes(id), kBlockSize)}};
    if (info.role == Role::dentries) {
        json slots = json::array();
        // Slots are not filtered here and carry no number, so each one's place in the array is its
        // position in the list the model gives.
        for (const Dentry &d : m.slots(id)) slots.push_back({d.inode_id, (d.name())});
        doc["slots"] = slots;
    }
    if (model::is_address(info.role)) doc["entries"] = used_entries(m, id);
    return doc;
}

json change_json(const ChangeRecord &record) {
    const model::Change &c = record.change;
    return {{"generation", record.generation},
            {"time_ms", record.unix_ms},
            {"command", record.command},
            {"source", record.source},
            {"result", record.result},
            {"steps", record.steps},
            {"summary", c.summary()},
            {"clauses", names_json(c.clauses)},
            {"inodes_taken", c.inodes_taken},
            {"inodes_freed", c.inodes_freed},
            {"inodes_changed", c.inodes_changed},
            {"blocks_taken", c.blocks_taken},
            {"blocks_freed", c.blocks_freed},
            {"blocks_written", c.blocks_written}};
}

// The default handler of dump() throws on a byte that is not UTF-8, so a single odd file name
// would cost the whole document. The indent of -1 keeps the text on one line.
std::string json_text(const json &document) {
    // Names are bytes, not always UTF-8: such a byte is sent as U+FFFD.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string script_safe(const json &document) {
    const std::string text = json_text(document);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // JSON has '<' only inside strings, where "\/" is another spelling of "/", so "</script>"
        // becomes "<\/script>" and still parses to the same name. This must work on the finished
        // text: a backslash put into the value beforehand would itself be escaped.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            // The slash is already written, so it is stepped over; otherwise it would appear
            // twice.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace view

}  // namespace simfs
