// simfs_format: the order of a block list, the one decoder of the addresses a
// record holds. An inode's list is its direct addresses, then the entries of
// its single-indirect block, then, through the double-indirect block, the
// entries of each second-level block it names; a -1 anywhere is a hole and
// is skipped, never the end of the list. The engine reads a file's blocks
// through it, the walk of a volume claims them through it.
#pragma once

#include "format/volume_layout.h"

namespace simfs {

namespace layout {

// Where an address of a list stands.
enum class NamedBy : unsigned char {
    direct_address,           // direct address `index` of the record
    single_indirect_address,  // the record's single-indirect address
    double_indirect_address,  // the record's double-indirect address
    single_indirect_entry,    // entry `index` of the single-indirect block `in`
    double_indirect_entry,    // entry `index` of the double-indirect block `in`
    second_level_entry,       // entry `index` of the second-level block `in`
};

// One address met in list order: the block it names, the levels of address
// blocks below it (0: a data block; 1: a block of data addresses; 2: the
// double-indirect block), where it stands, and the address block holding it
// (-1 for the record's own addresses).
struct ListAddress {
    short block;
    int levels;
    NamedBy by;
    int index;
    short in;
};

// Visits the addresses of record that are not -1, in list order. take(a)
// says whether the walk goes on into the address block a names (its answer
// for a data block is not asked for more); read(block, entries) fills the
// 512 entries of an address block, false when it cannot be read. A
// directory's list leaves out the double-indirect tree unless
// with_double_indirect says otherwise: directories never use it.
template <class Take, class Read>
void decode_block_list(const INode &record, bool with_double_indirect, Take take, Read read) {
    struct Decoder {
        Take &take;
        Read &read;
        void address(const ListAddress &a) {
            if (a.block == kNone || !take(a) || a.levels == 0) return;
            short entries[kAddrsPerBlock];
            if (!read(a.block, entries)) return;
            const NamedBy by = a.levels == 2                            ? NamedBy::double_indirect_entry
                               : a.by == NamedBy::double_indirect_entry ? NamedBy::second_level_entry
                                                                        : NamedBy::single_indirect_entry;
            for (int j = 0; j < kAddrsPerBlock; ++j) address({entries[j], a.levels - 1, by, j, a.block});
        }
    } decoder{take, read};
    for (int i = 0; i < kDirectAddrs; ++i)
        decoder.address({record.direct_addr[i], 0, NamedBy::direct_address, i, kNone});
    decoder.address({record.indirect_addr, 1, NamedBy::single_indirect_address, 0, kNone});
    if (record.file_type != 'd' || with_double_indirect)
        decoder.address({record.double_indirect_addr, 2, NamedBy::double_indirect_address, 0, kNone});
}

}  // namespace layout

}  // namespace simfs
