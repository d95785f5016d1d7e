// Findings: the kinds in words and the capped report, so that one changed
// byte that spoils thousands of addresses prints a few lines and a count.
#include "check/findings.h"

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

}  // namespace check
