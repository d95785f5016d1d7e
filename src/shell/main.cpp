// simfs_shell, program entry of simfs.
#include "shell/shell.h"

int main(int argc, char **argv) { return shell::run(argc, argv); }
