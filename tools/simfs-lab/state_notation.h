// simfs_lab: the state of a volume in a notation a student can read and write by hand:
// what is in use, never a file's letters or times. A fresh volume after
// "mkdir /docs", "touch /docs/a 2", "ln /docs/a /b" and "touch /c 12":
//
//   inodes 0-3 | blocks 0-16 | 0:d/1K/3[b0] 1:d/1K/2[b1] 2:f/2K/2[b2-3] 3:f/12K/1[b4-13,i16,b14-15]
//   | b0: . 0, .. 0, docs 1, b 2, c 3 | b1: . 1, .. 0, a 2
//
// (one line; broken here). Clauses, separated by " | ", in this order:
//   inodes LIST  the inode ids set in the inode bitmap
//   blocks LIST  the block ids set in the block bitmap
//   records      one per inode, by id, separated by spaces: each inode the walk
//                from the root reaches, and each one set in the bitmap, as
//                ID:TYPE/SIZE/LINKS[LIST OF BLOCKS]
//                  TYPE   d or f (? for any other byte)
//                  SIZE   3K for a whole number of KiB, else bytes: 1500B
//                  LINKS  the link count
//                  BLOCKS in the order the record names them: a data or entry
//                         block bN (a run of consecutive ones bN-M), an address
//                         block iN before the addresses it holds (the
//                         single-indirect block, and each second-level block),
//                         the double-indirect block iiN; "[?]" for an inode
//                         the walk did not reach
//   bN: SLOTS    one per entry block of a directory, by block id: its slots
//                from the first to the last one in use, separated by ", ", a
//                used one as "NAME ID", a free one as "-"
// A LIST is ids in ascending order, a run of consecutive ones written N-M,
// separated by ","; "-" when there is none. A name is written in double
// quotes, with \" \\ and \xNN for a control byte, when it is empty, is "-",
// or holds a space, a control byte, ',', '|', '"' or '\'.
//
// Two states are compared clause by clause and item by item, an item being
// one id or run of a LIST, one record, or one slot. A state typed by hand is
// read with any spacing around the punctuation and between words, so
// "b0:.  0,..  0" reads as "b0: . 0, .. 0".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simfs {

namespace lab {

struct Clause {
    std::string head;                // "inodes", "blocks", "" for the records, "b0:" for an entry block
    std::vector<std::string> items;  // in the notation's own spacing

    bool operator==(const Clause &other) const { return head == other.head && items == other.items; }
    std::string text() const;
};

struct State {
    std::vector<Clause> clauses;

    bool operator==(const State &other) const { return clauses == other.clauses; }
    bool operator!=(const State &other) const { return !(*this == other); }
    std::string text() const;
};

// The pieces of the notation: ids as items ("0-3", "5"; "-" for none), a
// name (in double quotes where it needs them) and a size ("3K", "1500B").
std::vector<std::string> id_runs(const std::vector<int> &ids);
std::string id_list(const std::vector<int> &ids);  // the runs joined: "0-3,5"
std::string written_name(const std::string &name);
std::string written_size(int32_t bytes);

// The state of a whole image held in memory.
State state_of_image(const std::string &bytes);

// Reads the image at path whole, between two commands of a simfs that has it
// open; false with error set when it cannot be read or is not an image.
bool read_image_file(const std::string &path, std::string &bytes, std::string &error);

// A state as written in the notation, with any spacing.
State parse_state(const std::string &text);

// Where `yours` first differs from `expected`, in words, for example
//   in b1, yours has 'x 4' where the exercise has 'x 3'
// (single quotes, since a name may be written in double ones)
// "" when the two are equal.
std::string first_difference(const State &yours, const State &expected);

}  // namespace lab

}  // namespace simfs
