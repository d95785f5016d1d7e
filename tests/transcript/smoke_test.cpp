/*
 * Runs a session of nothing but "exit" and checks what it leaves.
 */
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace simfs {

TEST(Smoke, FreshStartAndExit) {
    TempDir dir;
    ProgramRun run = run_simfs("exit\n");
    EXPECT_EQ(run.status, 0);
    // 16 MiB, even though no command stored anything.
    EXPECT_EQ(read_file("file.sys").size(), 16777216u);
}

}  // namespace simfs
