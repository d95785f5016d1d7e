// The volume the view's tests look at.
#pragma once

#include "support/block_edges.h"
#include "support/volume.h"

namespace simfs {

// A directory, a small file with a second name, and a file large enough to
// use the single- and the double-indirect block.
struct Sample : Volume {
    Sample() {
        mkdir("/docs");
        touch("/docs/a", 3);
        ln("/docs/a", "/b");
        touch("/big", edges::kEveryAddressKind.blocks);
    }
};

}  // namespace simfs
