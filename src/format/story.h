// simfs_format, stories: what one command did, step by step, as the program
// that ran it (simfs, simfs-mount) tells it to a watching simfs-view.
//
// A story holds the command (the line as typed, or the mount's operation),
// where it came from, when it began and ended, how it ended, and its steps:
// the lines the trace narrates for it with `d`, in their order, whether or
// not the trace was on, each in the original words and in English, with the
// transfers of the image made while it was the step under way.
//
// Transfers (offsets and lengths in bytes of the image):
//   read    bytes read from the image
//   write   bytes written to it, with the bytes there before and after
//   saved   bytes copied from the image into the journal, before the
//           command's first change of them (the 32-byte lines it changes)
//   undone  bytes the journal put back into the image because the command
//           failed (a write the host could not take): with their bytes
//           before and after, like a write
// Those made before the command's first step are the story's opening ones;
// the undone ones come after its last step, in `undo`. A failed command's
// story thus shows each step as it ran, the writes that reached the image,
// then the undo that put the image back as it was before the command.
// Comparisons that spare a write of bytes the image already holds are not
// transfers; a write of such bytes is not made and not told.
//
// A write keeps its bytes when it lies in the metadata area (super block,
// bitmaps, inode table: at most 2048 bytes at once), or is at most one block
// in the data area while the story has kept fewer than kKeptDataBytes there;
// otherwise (the letters of a new file, written many blocks at once) only
// where it was and how long.
//
// The bytes of a story, version 1, all numbers little-endian; a "text" is a
// u32 byte count and then its bytes (UTF-8 as the trace prints it):
//   magic "SFSTORY" and a zero byte    8 bytes
//   version                            u16, 1
//   source                             u8: 0 shell, 1 mount
//   result                             u8: 0 done, 1 refused, 2 failed
//   started, ended                     i64 each: nanoseconds since the epoch
//   command                            text
//   said                               text: the refusal or failure as the
//                                      writer worded it; empty when done
//   opening transfers                  u32 count, then each transfer
//   steps                              u32 count, then each step:
//     name                             text: the step's name in the table of
//                                      steps (trace/steps.h), e.g. "block_taken"
//     tag                              text: e.g. "[可用块申请] ", or empty
//     original, english                text each: the whole step as printed,
//                                      tag first, line breaks included
//     transfers                        u32 count, then each transfer
//   undo transfers                     u32 count, then each transfer
// and a transfer:
//   kind                               u8: 0 read, 1 write, 2 saved, 3 undone
//   offset, length                     u32 each; within the image
//   kept                               u8: 1 when the bytes follow (writes
//                                      and undone ones only), else 0
//   before, after                      `length` bytes each, when kept
// Nothing follows the undo transfers. A reader refuses any other version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simfs {

namespace story {

constexpr uint16_t kVersion = 1;
constexpr int kKeptDataBytes = 4 * 1024 * 1024;  // before and after counted once

enum class Source : uint8_t { shell, mount };
enum class Result : uint8_t { done, refused, failed };
enum class Kind : uint8_t { read, write, saved, undone };

struct Transfer {
    Kind kind = Kind::read;
    int offset = 0;
    int length = 0;
    bool kept = false;   // before and after hold `length` bytes each
    std::string before;  // kept writes and undone ones only
    std::string after;

    bool operator==(const Transfer &other) const;
};

struct Step {
    std::string name;
    std::string tag;
    std::string original;
    std::string english;
    std::vector<Transfer> transfers;

    bool operator==(const Step &other) const;
};

struct Story {
    Source source = Source::shell;
    Result result = Result::done;
    int64_t started_ns = 0;
    int64_t ended_ns = 0;
    std::string command;
    std::string said;
    std::vector<Transfer> opening;
    std::vector<Step> steps;
    std::vector<Transfer> undo;

    bool operator==(const Story &other) const;
};

std::string encode(const Story &story);
// False, with the reason in why, for bytes that are not a whole story of
// this version; story is then left unspecified.
bool decode(const std::string &bytes, Story &story, std::string &why);

const char *name_of(Source source);  // "shell", "mount"
const char *name_of(Result result);  // "done", "refused", "failed"
const char *name_of(Kind kind);      // "read", "write", "saved", "undone"

}  // namespace story

}  // namespace simfs
