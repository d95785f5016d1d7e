// simfs_check, repairs: one function per invariant, each writing the one right value into
// a draft of the volume and returning a line per change. What has no single
// right value (a block owned twice, the ".." of a directory named twice, an
// address outside the data area, an unknown type, a damaged name) is left as
// it is.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/audit.h"
#include "model/image_source.h"

namespace check {

// The volume being repaired: its whole metadata area in memory and the data
// blocks changed so far; other blocks are read through `read_original`.
class Draft : public model::ImageSource {
public:
    Draft(std::vector<unsigned char> metadata, std::function<bool(int, unsigned char *)> read_original);

    bool read_metadata(int offset, int length, unsigned char *out) override;
    bool read_block(int b, unsigned char *out) override;

    unsigned char *metadata() { return metadata_.data(); }
    void changed_record(int id) { changed_records_.push_back(id); }
    void change_block(int b, const unsigned char *bytes);

    // Writes what changed: the records and blocks first, the bitmaps and the
    // super block last, so that a repair cut short leaves at worst what the
    // next run repairs again. write(offset, bytes, length) is the image's.
    bool save(const std::function<bool(int, const unsigned char *, int)> &write) const;

private:
    std::vector<unsigned char> metadata_;
    std::vector<unsigned char> original_;
    std::function<bool(int, unsigned char *)> read_original_;
    std::vector<int> changed_records_;
    std::map<int, std::vector<unsigned char>> blocks_;
};

using Lines = std::vector<std::string>;

// Before the second walk: values that change what the walk sees.
void repair_geometry(Draft &draft, const Audit &audit, Lines &lines);
void repair_record_ids(Draft &draft, const Audit &audit, Lines &lines);
void repair_dot_entries(Draft &draft, const Audit &audit, Lines &lines);
void repair_directory_double_indirect(Draft &draft, const Audit &audit, Lines &lines);

// From the second walk.
void repair_inode_bitmap(Draft &draft, const Audit &audit, Lines &lines);
void repair_block_bitmap(Draft &draft, const Audit &audit, Lines &lines);
void repair_link_counts(Draft &draft, const Audit &audit, Lines &lines);
void repair_sizes(Draft &draft, const Audit &audit, Lines &lines);
void repair_free_counters(Draft &draft, Lines &lines);  // after both bitmaps

}  // namespace check
