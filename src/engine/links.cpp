// simfs_engine, hard links: "ln" gives an existing file one more name.
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

// The rules of a new name for an existing inode, in the order they are
// checked: the mount's link asks the same.
Refusal Engine::_link_refusal(short source_id, short dir_id, bool name_taken, const FreeSlot *free) {
    if (source_id == kNone) return Refusal::no_such_file;
    const INode target = _read_inode(source_id);
    // Directories keep exactly one name, so that they stay a tree.
    if (target.file_type == 'd') return Refusal::directory_link;
    if (name_taken) return Refusal::exists;
    if (dir_id == kNone) return Refusal::no_such_file;
    if (target.link_count >= INT16_MAX) return Refusal::too_many_links;
    return _room_for_entry(dir_id, free);
}

Outcome FileSystem::hard_link(const std::string &source, const std::string &link) {
    Operand from = _operand(source), to = _operand(link);
    TRACE_STEP(Step::link, to.absolute, from.absolute);
    _look_up(from);
    _look_up(to);
    const Refusal refusal = _link_refusal(from.id, to.parent, to.id != kNone, &to.slot);
    if (refusal != Refusal::none) return refused(refusal, to.absolute, from.absolute, from.id == kNone);
    const std::string &name = _last_name(to);
    INode dir = _read_inode(to.parent);
    _add_dentry(dir, from.id, name, &to.slot);
    TRACE_STEP(Step::link_done, to.absolute);
    return {};
}

}  // namespace simfs
