// simfs_check, the repair walk: the directories, their "." and ".." and their entries.
// See repair_walk.h.
#include <algorithm>
#include <cstring>

#include "check/repair_walk.h"

namespace simfs {

namespace check {

using namespace layout;
using Fate = RepairWalk::Fate;
using model::is_dot;

namespace {

std::string name_at(const unsigned char *entry) {
    const char *name = reinterpret_cast<const char *>(entry + kDentryNameAt);
    return std::string(name, strnlen(name, kNameField));
}

void clear_slot(unsigned char *entry) { Dentry().encode(entry); }

// "." or ".." copied with its terminator over the name the slot held, as a
// new directory's head is written.
void write_dot(unsigned char *entry, const char *dot, short id) {
    put16(entry + kDentryIdAt, id);
    std::memcpy(entry + kDentryNameAt, dot, std::strlen(dot) + 1);
}

}  // namespace

void write_fresh_dentries(unsigned char *block, short dir, short parent) {
    for (int slot = 0; slot < kDentriesPerBlock; ++slot) clear_slot(block + kDentrySize * slot);
    write_dot(block, ".", dir);
    write_dot(block + kDentrySize, "..", parent);
}

void RepairWalk::enter(short dir, short parent) {
    Frame frame;
    frame.dir = dir;
    frame.parent = parent;
    const std::vector<short> &blocks = dentry_blocks_[dir], &sources = dentry_sources_[dir];
    frame.blocks.resize(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        Slots &slots = frame.blocks[i];
        slots.source = sources[i];
        slots.block = blocks[i];
        slots.changed = slots.source == kNone;
        if (!slots.changed)
            read(slots.source, slots.bytes);
        else if (i == 0)
            write_fresh_dentries(slots.bytes, dir, parent == kPending ? kNone : parent);
        else
            for (int slot = 0; slot < kDentriesPerBlock; ++slot) clear_slot(slots.bytes + kDentrySize * slot);
    }
    if (sources[0] != kNone) mend_head(frame);
    // "." and ".." name the directory and its parent; a moved directory's
    // ".." is counted when lost+found is made.
    ++names_[dir];
    if (parent != kPending) ++names_[parent];
    for (size_t i = 0; i < frame.blocks.size(); ++i)
        for (int slot = i == 0 ? 2 : 0; slot < kDentriesPerBlock; ++slot) {
            const unsigned char *entry = frame.blocks[i].bytes + kDentrySize * slot;
            if (get16(entry) != kNone) frame.names.insert(name_at(entry));
        }
    on_path_[dir] = 1;
    stack_.push_back(std::move(frame));
}

void RepairWalk::mend_head(Frame &frame) {
    mend_head_slot(frame, 0);
    mend_head_slot(frame, 1);
}

// Slot 0 of the first block is "." naming the directory, slot 1 ".." naming
// its parent. An entry found in their place moves to a free slot, or is
// removed when the directory has none.
void RepairWalk::mend_head_slot(Frame &frame, int slot) {
    Slots &first = frame.blocks[0];
    unsigned char *entry = first.bytes + kDentrySize * slot;
    const char *dot = slot == 0 ? "." : "..";
    const short right = slot == 0 ? frame.dir : frame.parent;
    const short id = get16(entry);
    const std::string name = name_at(entry);
    const std::string who = path_of(frame.dir) + ": ";
    if (id != kNone && name == dot) {
        if (right == kPending || id == right) return;
        findings_.add(Kind::directory_head,
                      who + quoted(dot) + " names inode " + std::to_string(id) +
                          (slot == 0 ? ", not itself" : ", but its parent is inode " + std::to_string(right)),
                      "set to inode " + std::to_string(right));
        put16(entry, right);
        first.changed = true;
        return;
    }
    const std::string where = "slot " + std::to_string(slot) + " of its first block";
    std::string repair = quoted(dot) + " written";
    std::string text = who + where + " is empty, not " + quoted(dot);
    if (id != kNone) {
        text = who + where + " holds " + quoted(name) + ", not " + quoted(dot);
        if (!is_dot(name)) repair = relocate(frame, entry) + "; " + repair;
    }
    findings_.add(Kind::directory_head, text, repair);
    write_dot(entry, dot, right == kPending ? kNone : right);
    first.changed = true;
}

// Moves the entry into the first free slot past the head; says where.
std::string RepairWalk::relocate(Frame &frame, const unsigned char *entry) {
    const std::string what = quoted(name_at(entry));
    for (size_t i = 0; i < frame.blocks.size(); ++i)
        for (int slot = i == 0 ? 2 : 0; slot < kDentriesPerBlock; ++slot) {
            unsigned char *free = frame.blocks[i].bytes + kDentrySize * slot;
            if (get16(free) != kNone) continue;
            std::memcpy(free, entry, kDentrySize);
            frame.blocks[i].changed = true;
            return what + " moved to slot " + std::to_string(slot) + " of block " +
                   std::to_string(frame.blocks[i].block);
        }
    return what + " removed, the directory has no free slot";
}

// The next used slot past the head, in scan order.
bool RepairWalk::next_slot(Frame &frame, size_t &block, int &slot) {
    for (; frame.block < frame.blocks.size(); ++frame.block, frame.slot = 0)
        for (; frame.slot < kDentriesPerBlock; ++frame.slot) {
            if (frame.block == 0 && frame.slot < 2) continue;
            if (get16(frame.blocks[frame.block].bytes + kDentrySize * frame.slot) == kNone) continue;
            block = frame.block;
            slot = frame.slot++;
            return true;
        }
    return false;
}

// An entry, kept or removed; the inode it names reached when it is the first
// entry to name it, and a directory entered.
void RepairWalk::take_entry(size_t at, size_t block, int slot) {
    Frame &frame = stack_[at];
    Slots &slots = frame.blocks[block];
    unsigned char *entry = slots.bytes + kDentrySize * slot;
    const short id = get16(entry);
    const std::string name = name_at(entry);
    const Judgement judged = judge_entry(frame, slots, slot, id, name);
    if (judged.verdict == Verdict::keep || judged.verdict == Verdict::keep_reached) {
        keep_entry(frame, slots, slot, id, name, judged.verdict == Verdict::keep_reached);
        return;
    }
    if (judged.verdict == Verdict::remove) findings_.add(judged.kind, judged.text, judged.repair);
    clear_slot(entry);
    slots.changed = true;
}

// Whether an entry stays, and why it goes when it does: it names no inode of
// the table, it is a "." or ".." out of place, its inode was cleared or is
// free, it names a directory a second time, or its inode has all the names a
// link count holds. An inode met for the first time is reached here.
RepairWalk::Judgement RepairWalk::judge_entry(const Frame &frame, const Slots &slots, int slot, short id,
                                              const std::string &name) {
    const std::string dir_path = path_of(frame.dir);
    const std::string said = dir_path + ": entry " + quoted(name);
    const auto removed = [](Kind kind, std::string text, std::string repair = "removed") {
        return Judgement{Verdict::remove, kind, std::move(text), std::move(repair)};
    };
    if (!valid_inode_id(id))
        return removed(Kind::entry, said + " names inode " + std::to_string(id) + ", outside the inode table");
    if (is_dot(name) && id == (name == "." ? frame.dir : frame.parent))
        return removed(Kind::entry, said + " in slot " + std::to_string(slot) + " of block " +
                                        std::to_string(slots.block) + " is out of place");
    const std::string inode = std::to_string(id);
    switch (fate(id)) {
    case Fate::cleared: return removed(Kind::entry, said + " names inode " + inode + ", whose record was cleared");
    case Fate::freed: return removed(Kind::entry, said + " names inode " + inode + ", which is free");
    case Fate::kept:
    case Fate::held:
        if (records_[id].file_type == 'd') {
            if (on_path_[id])
                return removed(Kind::tree,
                               said + " names directory " + inode + " (" + path_of(id) + "), one of its own ancestors");
            return removed(Kind::tree,
                           said + " names directory " + inode + ", which " + path_of(id) + " names already");
        }
        if (names_[id] >= INT16_MAX)
            return removed(Kind::entry,
                           said + " names inode " + inode + ", which has the most names a link count holds");
        return {Verdict::keep, Kind::entry, "", ""};
    case Fate::unseen: break;
    }
    const INode record = original(id);
    if (!is_file_or_directory(record)) {
        if (!in_use(id)) {
            fate_[id] = static_cast<unsigned char>(Fate::freed);
            return removed(Kind::entry, said + " names inode " + inode + ", which is free");
        }
        clear_record(id);
        release_list(record);
        return removed(Kind::type,
                       inode_name(id) + ": type " + type_code(record.file_type) + ", neither file nor directory",
                       "record cleared and its entry " + quoted(name) + " in " + dir_path + " removed");
    }
    if (!reach(id, record, quoted(name) + " in " + dir_path)) return {Verdict::drop, Kind::entry, "", ""};
    return {Verdict::keep_reached, Kind::entry, "", ""};
}

// An entry that stays: its name mended, counted as a name of its inode, and
// the directory it reached for the first time entered.
void RepairWalk::keep_entry(Frame &frame, Slots &slots, int slot, short id, const std::string &name, bool reached_now) {
    const std::string kept = mend_name(frame, slots, slot, id, name, is_dot(name));
    ++names_[id];
    const bool directory = records_[id].file_type == 'd';
    if (frame.dir == 0 && kept == "lost+found") {
        if (directory)
            lost_found_ = id;
        else
            lost_found_taken_ = true;
    }
    if (!reached_now || !directory) return;
    parents_[id] = frame.dir;
    dir_names_[id] = kept;
    enter(id, frame.dir);  // frame is not to be used past this
}

// The name an entry keeps: ended inside its field, not empty, without '/',
// and not one an earlier entry of the directory holds.
std::string RepairWalk::mend_name(Frame &frame, Slots &slots, int slot, short id, const std::string &name,
                                  bool dot_named) {
    const std::string dir_path = path_of(frame.dir);
    const std::string where = " in slot " + std::to_string(slot) + " of block " + std::to_string(slots.block);
    const std::string numbered = "#" + std::to_string(id);
    std::string kept = name;
    if (name.size() == static_cast<size_t>(kNameField)) {
        kept = name.substr(0, kMaxNameLength);
        findings_.add(Kind::name, dir_path + ": entry " + quoted(name) + " has no terminating NUL",
                      "cut to " + quoted(kept));
    }
    if (dot_named) {
        findings_.add(Kind::name, dir_path + ": entry " + quoted(name) + where + " names inode " + std::to_string(id),
                      "renamed " + quoted(numbered));
        kept = numbered;
    } else if (kept.empty()) {
        findings_.add(Kind::name, dir_path + ": an entry naming inode " + std::to_string(id) + " has an empty name",
                      "renamed " + quoted(numbered));
        kept = numbered;
    } else if (kept.find('/') != std::string::npos) {
        findings_.add(Kind::name, dir_path + ": entry " + quoted(kept) + " holds a '/'", "renamed " + quoted(numbered));
        kept = numbered;
    }
    if (frame.kept.count(kept)) {
        const std::string other = unique_name(frame, kept);
        findings_.add(Kind::name,
                      dir_path + ": entry " + quoted(kept) + where + " repeats a name the directory already holds",
                      "renamed " + quoted(other));
        kept = other;
    }
    frame.kept.insert(kept);
    frame.names.insert(kept);
    if (kept != name) {
        unsigned char *field = slots.bytes + kDentrySize * slot + kDentryNameAt;
        std::memset(field, 0, kNameField);
        std::memcpy(field, kept.data(), kept.size());
        slots.changed = true;
    }
    return kept;
}

// "name~K" for the lowest K that gives a name the directory does not hold,
// the name cut to leave room for "~K".
std::string RepairWalk::unique_name(Frame &frame, const std::string &name) {
    int &k = frame.suffixes[name];
    for (;;) {
        const std::string suffix = "~" + std::to_string(++k);
        const size_t room = static_cast<size_t>(kMaxNameLength) - suffix.size();
        const std::string candidate = name.substr(0, std::min(name.size(), room)) + suffix;
        if (!frame.names.count(candidate)) return candidate;
    }
}

void RepairWalk::leave(Frame &frame) {
    on_path_[frame.dir] = 0;
    for (const Slots &slots : frame.blocks)
        if (slots.changed || slots.block != slots.source) draft_.change_block(slots.block, slots.bytes);
    if (frame.dir == 0) root_names_ = std::move(frame.kept);
    if (frame.dir == lost_found_) lost_found_names_ = std::move(frame.kept);
}

}  // namespace check

}  // namespace simfs
