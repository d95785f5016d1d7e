// simfs_format: the locks by which simfs programs share one image.
//
// All are open-file-description locks (F_OFD_*) on the image file itself, so a
// lock belongs to one open descriptor and ends when it is closed, whatever
// way its process ends: a lock of a dead process never blocks anyone.
//   byte 0            write lock: "the writer", held for the writer's life
//   byte 1            write lock while a command changes the image; readers
//                     that must see whole commands take a read lock on it
//   kPidBase + pid    write lock held with byte 0, so that others can learn
//                     the writer's process id (OFD locks report none)
#pragma once

#include <sys/types.h>

#include <string>

namespace simfs {

namespace image_lock {

// Takes the writer lock (byte 0 and the pid byte) on fd without waiting.
// False when another writer holds it.
bool take_writer(int fd);

// After a fork that left the writer's locks to the child (a daemon going to
// the background): the pid byte names this process instead of `before`.
void rename_writer(int fd, pid_t before);

// The process id of the writer holding the image open as fd names it; 0 when
// a writer holds it whose id cannot be learnt, -1 when none does.
long writer_pid(int fd);

// "in use by another simfs (process 1234)", or without the id when unknown.
std::string in_use_text(long pid);

// Byte 1: a command is changing the image. Both wait for readers to finish.
void begin_change(int fd);
void end_change(int fd);

// A reader's hold on byte 1: waits until no command runs, then keeps new ones
// from starting until release_read.
void hold_read(int fd);
void release_read(int fd);
// The same hold without waiting: false (errno EAGAIN) while a command runs.
bool try_hold_read(int fd);

}  // namespace image_lock

}  // namespace simfs
