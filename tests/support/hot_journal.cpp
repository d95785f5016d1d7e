/*
 * Copies file.sys and its journal out of a command that is still open, puts such a pair back on
 * disk, and asks the journal code what state the pair is in.
 */
#include "support/hot_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/image_bytes.h"
#include "support/temp_dir.h"

namespace simfs {

Leftovers cut_short(FileSystem &fs, const std::function<void()> &command) {
    fs.begin_command();
    command();
    // Both reads have to come before end_command(), while the outer bracket still keeps the
    // journal hot.
    Leftovers left{read_file("file.sys"), read_file(Journal::path_for("file.sys"))};
    fs.end_command();
    return left;
}

void leave_behind(const Leftovers &left) {
    image_bytes::write_file("file.sys", left.image);
    image_bytes::write_file(Journal::path_for("file.sys"), left.journal);
}

Journal::State journal_state() {
    const int image = open("file.sys", O_RDONLY | O_CLOEXEC);
    if (image < 0) throw std::runtime_error("journal_state: file.sys is missing");
    const Journal::State state = Journal::state_of(Journal::path_for("file.sys"), image);
    close(image);
    return state;
}

}  // namespace simfs
