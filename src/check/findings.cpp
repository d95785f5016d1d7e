// simfs_check, findings: the kinds in words and the capped report, so that one changed
// byte that spoils thousands of addresses prints a few lines and a count; and
// the words that findings and repairs share.
#include "check/findings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace simfs {

namespace check {

using model::NamedBy;

// Words for the closing "... and 12 more" lines of capped_lines(). There is no default case, so a
// compiler that warns about switches points out a kind added without words; the last return serves
// values outside the enumeration.
const char *kind_plural(Kind kind) {
    switch (kind) {
    case Kind::geometry: return "super block fields";
    case Kind::free_counter: return "free counters";
    case Kind::root: return "damaged roots";
    case Kind::record_id: return "records holding another id";
    case Kind::type: return "records of an unknown type";
    case Kind::address: return "addresses outside the data area";
    case Kind::shared_block: return "blocks named more than once";
    case Kind::unreadable_block: return "unreadable blocks";
    case Kind::double_indirect: return "directories using the double-indirect address";
    case Kind::directory_head: return "damaged \".\" and \"..\" entries";
    case Kind::entry: return "damaged entries";
    case Kind::name: return "damaged names";
    case Kind::tree: return "entries breaking the tree";
    case Kind::unnamed: return "inodes no entry names";
    case Kind::inode_bitmap: return "inode bitmap problems";
    case Kind::block_bitmap: return "block bitmap problems";
    case Kind::link_count: return "wrong link counts";
    case Kind::size: return "wrong sizes";
    }
    return "problems";
}

void FindingList::add(Kind kind, std::string text, std::string repair) {
    ++count_;
    // The kind is counted before the comparison, so exactly the first kTextsKept findings of it
    // keep their texts. Later ones raise the counts only, which bounds the memory a badly damaged
    // volume takes.
    if (++by_kind_[static_cast<int>(kind)] <= kTextsKept) kept_.push_back({kind, std::move(text), std::move(repair)});
}

std::string line_of(const Finding &finding, Told told) {
    // Without a repair there is nothing to join, so both ways of telling give the same line.
    if (finding.repair.empty()) return finding.text;
    return finding.text + (told == Told::checked ? "; -y: " : "; ") + finding.repair;
}

std::vector<std::string> capped_lines(const FindingList &findings, Told told) {
    std::vector<std::string> lines;
    // Indexed by the value of the kind, so Kind::size must stay the last one; a kind placed after
    // it would index past the end.
    int shown[static_cast<int>(Kind::size) + 1] = {};
    std::vector<Kind> order;  // kinds in the order of their first finding
    for (const Finding &finding : findings.kept()) {
        int &n = shown[static_cast<int>(finding.kind)];
        if (n == 0) order.push_back(finding.kind);
        if (++n <= static_cast<int>(kLinesShown)) lines.push_back(line_of(finding, told));
    }
    for (Kind kind : order)
        if (findings.count(kind) > static_cast<int>(kLinesShown))
            lines.push_back("... and " + std::to_string(findings.count(kind) - static_cast<int>(kLinesShown)) +
                            " more " + kind_plural(kind));
    return lines;
}

using namespace layout;

// The audit compares each field through its member pointer, so a new row is checked without
// further code. The size must match the rows: too few would leave a row with no name or field.
const GeometryField kGeometry[6] = {
    {"fs_size", &SuperBlock::fs_size, kImageSize},
    {"block_size", &SuperBlock::block_size, kBlockSize},
    {"block_num", &SuperBlock::block_num, kTotalBlocks},
    {"data_block_num", &SuperBlock::data_block_num, kDataBlocks},
    {"inode_size", &SuperBlock::inode_size, kInodeSlotSize},
    {"inode_num", &SuperBlock::inode_num, kInodeCount},
};

std::string inode_name(int id) { return "inode " + std::to_string(id); }

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

std::string type_code(char type) {
    char code[8];
    // The cast keeps a byte from 0x80 up from being widened as a negative number, which would
    // print as 0xffffff80 and be cut off by the buffer. 'd' gives "0x64".
    std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(type));
    return code;
}

// in is the block that holds the address and is used only for entries of address blocks, as in
// "entry 3 of single-indirect block 120". Addresses in the record itself ignore it.
std::string address_words(NamedBy by, int index, int in) {
    const std::string entry = "entry " + std::to_string(index) + " of ";
    switch (by) {
    case NamedBy::direct_address: return "direct address " + std::to_string(index);
    case NamedBy::single_indirect_address: return "single-indirect address";
    case NamedBy::double_indirect_address: return "double-indirect address";
    case NamedBy::single_indirect_entry: return entry + "single-indirect block " + std::to_string(in);
    case NamedBy::double_indirect_entry: return entry + "double-indirect block " + std::to_string(in);
    case NamedBy::second_level_entry: return entry + "address block " + std::to_string(in);
    }
    return "";
}

// A word of 64 bits at a time, and the bits past the last whole word one at a time.
int clear_bits(const unsigned char *bitmap, int bits) {
    int n = 0, i = 0;
    for (; i + 64 <= bits; i += 64) {
        uint64_t word;
        // Copied because the bitmap need not be aligned for a 64-bit read. Byte order does not
        // matter to a count. For 15868 bits this loop takes 247 words, and the next one the
        // remaining 60 bits.
        std::memcpy(&word, bitmap + i / 8, sizeof word);
        n += 64 - __builtin_popcountll(word);
    }
    for (; i < bits; ++i) n += !bit_is_set(bitmap, i);
    return n;
}

// Only 1 takes the singular; 0 gives the plural, as in "0 entries name it".
std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Takes a copy, so sorting leaves the caller's list as it was. {7, 3, 4, 5} gives (3, 5) and (7,
// 7). Ids must be distinct: a repeated one does not follow itself and would start a run of its
// own.
std::vector<std::pair<int, int>> runs(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<int, int>> result;
    for (int id : ids) {
        if (!result.empty() && result.back().second + 1 == id)
            result.back().second = id;
        else
            result.emplace_back(id, id);
    }
    return result;
}

std::string span(const char *noun, const std::pair<int, int> &run) {
    if (run.first == run.second) return std::string(noun) + " " + std::to_string(run.first);
    // The plural is made by adding an "s", so noun must be a word that allows it: "blocks 3-5",
    // "bits 3-5".
    return std::string(noun) + "s " + std::to_string(run.first) + "-" + std::to_string(run.second);
}

}  // namespace check

}  // namespace simfs
