// simfs_shell: clearing the terminal with the host's "clear".
#pragma once

namespace simfs {

namespace shell {

// Runs the "clear" found on the PATH, as a shell running "clear" would, but
// without starting that shell: the same bytes reach the terminal, and the same
// complaints reach standard error (clear's own when TERM is unset, the shell's
// "not found" when there is no clear).
void clear_screen();

}  // namespace shell

}  // namespace simfs
