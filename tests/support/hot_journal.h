// A hot journal beside an image and no writer holding it: what a death in
// the middle of a command leaves for the next opener to play back, made
// without a death.
#pragma once

#include <functional>
#include <string>

#include "engine/file_system.h"
#include "format/journal.h"

namespace simfs {

// The image and its journal as they stood in the middle of a command.
struct Leftovers {
    std::string image, journal;
};

// Runs `command` on fs inside a bracket of its own, so that the command's own
// bracket nests inside it, and reads both files before that bracket closes:
// the journal read is hot. The bracket is closed before this returns, so fs
// goes on as after any command.
Leftovers cut_short(FileSystem &fs, const std::function<void()> &command);

// Writes the leftovers back as file.sys and file.sys-journal. With no writer
// running, that is the state a death leaves.
void leave_behind(const Leftovers &left);

// What the journal beside file.sys holds for it (none when there is no
// journal); file.sys must be there.
Journal::State journal_state();

}  // namespace simfs
