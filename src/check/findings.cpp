// simfs_check, findings: the kinds in words and the capped report, so that one changed
// byte that spoils thousands of addresses prints a few lines and a count; and
// the words that findings and repairs share.
#include "check/findings.h"

#include <algorithm>
#include <map>

namespace check {

const char *kind_plural(Kind kind) {
    switch (kind) {
    case Kind::geometry: return "super block fields";
    case Kind::free_counter: return "free counters";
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
    case Kind::inode_bitmap: return "inode bitmap problems";
    case Kind::block_bitmap: return "block bitmap problems";
    case Kind::link_count: return "wrong link counts";
    case Kind::size: return "wrong sizes";
    }
    return "problems";
}

std::vector<std::string> capped_lines(const std::vector<Finding> &findings, size_t per_kind) {
    std::vector<std::string> lines;
    std::map<Kind, size_t> seen;
    std::vector<Kind> order;  // kinds in the order of their first finding
    for (const Finding &finding : findings) {
        size_t &n = seen[finding.kind];
        if (n == 0) order.push_back(finding.kind);
        if (++n <= per_kind) lines.push_back(finding.text);
    }
    for (Kind kind : order)
        if (seen[kind] > per_kind)
            lines.push_back("... and " + std::to_string(seen[kind] - per_kind) + " more " + kind_plural(kind));
    return lines;
}

using namespace layout;

const GeometryField kGeometry[6] = {
    {"fs_size", &SuperBlock::fs_size, kImageSize},          {"block_size", &SuperBlock::block_size, kBlockSize},
    {"block_num", &SuperBlock::block_num, kTotalBlocks},    {"data_block_num", &SuperBlock::data_block_num, kDataBlocks},
    {"inode_size", &SuperBlock::inode_size, kInodeSlotSize}, {"inode_num", &SuperBlock::inode_num, kInodeCount},
};

std::string inode_name(int id) { return "inode " + std::to_string(id); }

int clear_bits(const unsigned char *bitmap, int bits) {
    int n = 0;
    for (int i = 0; i < bits; ++i) n += !bit_is_set(bitmap, i);
    return n;
}

std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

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
    return std::string(noun) + "s " + std::to_string(run.first) + "-" + std::to_string(run.second);
}

std::string run_line(const char *noun, const std::pair<int, int> &run, const std::string &one, const std::string &many) {
    return span(noun, run) + ": " + (run.first == run.second ? one : many);
}

}  // namespace check
