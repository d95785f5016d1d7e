# Installing simfs as a Debian tool. `cmake --install` (make install) puts
# under the prefix, DESTDIR honoured:
#   bin/                                   the programs (students run them all)
#   share/man/man1, man8                   their man pages, gzipped
#   share/doc/simfs/                       README.md and docs/
#   share/bash-completion/completions/     the completion, once per program
# and `cpack -G DEB` (make deb) packs the same files, prefix /usr, into
# simfs_<version>_<arch>.deb.
include(GNUInstallDirs)
# Installing and packing need only what is installed, which the Makefile
# builds first (INSTALLED there), not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# A program's target goes into this list and into INSTALLED in the
# Makefile, and its page (man/NAME.SECTION.in) into man_pages below.
set(simfs_programs simfs simfs-check simfs-view simfs-mount simfs-lab)
install(TARGETS ${simfs_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Each page is written in man macros, man/NAME.SECTION.in, with the version
# filled in here and gzipped as Debian keeps man pages.
set(man_pages simfs.1 simfs-view.1 simfs-lab.1 simfs-check.8 simfs-mount.8)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_outputs)
foreach(page ${man_pages})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP_PROGRAM} -9nf -k ${page}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page}.gz)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(simfs_man_pages ALL DEPENDS ${man_outputs})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# bash-completion loads a command's completion from the file of its name.
foreach(program ${simfs_programs})
  install(FILES completion/simfs.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program})
endforeach()

# --- The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME simfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "simfs developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive shell over a simulated inode file system")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "simfs keeps a whole UNIX-style volume in one 16 MiB image file: a super
block, two bitmaps, 8192 inodes with direct, single- and double-indirect
block addresses, and 15868 data blocks of 1024 bytes. Its shell creates
files, directories and hard links, copies and removes them, and shows what
each command did to the inodes and blocks, step by step if asked.
For students and teachers of operating systems. The package holds the
shell (simfs), a checker with repairs (simfs-check), a live web view of an
image (simfs-view), a FUSE mount of it (simfs-mount), and exercises and a
crash lab for a course (simfs-lab).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs load are found by dpkg-shlibdeps and
# added to these: fusermount3, which unmounts for a user, is a program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
include(CPack)
