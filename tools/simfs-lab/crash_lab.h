// simfs_lab: the crash lab: one command run through the engine as simfs runs it with
// SIMFS_SYNC=1, every write it makes to the image listed in order with the
// journal's steps between them, and for each crash point k, the power failing
// just after write k: what simfs-check finds in the image as the writes up to
// k left it, with no journal to play back, and what the next start of simfs
// makes of the image and its journal as they were then (started for real, and
// its volume compared with the volumes before and after the command).
//
// With reorder, each point also has up to kReorderings other images: the
// host writes 512-byte sectors out in any order, so of the writes up to k
// any may be missing from the disk, as long as a later write to a sector is
// never there without an earlier one to the same sector. They are sampled by
// the seed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simfs {

namespace lab {

constexpr int kReorderings = 3;

struct CrashPoint;

struct CrashSetup {
    std::string image;               // the volume the command starts from; "": a fresh one
    std::vector<std::string> lines;  // commands run on it first, not listed
    bool reorder = false;
    uint32_t seed = 0;
    // When the command makes more writes than this, its points are left
    // out (0: no bound): each point takes a start of simfs.
    int most_writes = 0;
    // Told of each point once it is judged, with the image the crash left
    // and the one the next start left after its exit ("" when it refused).
    std::function<void(const CrashPoint &, const std::string &crashed, const std::string &restarted)> on_point;
};

// One step of the run: a write to the image, or to the fresh image that
// erase builds (numbered from 1), or a step of the journal or of the files
// between two writes (write 0).
struct CrashStep {
    int write = 0;
    std::string what;  // in words; for a write, what it changed
    long offset = 0, length = 0;
};

struct CrashPoint {
    int after_write = 0;
    // With reorder, a point where not all of the writes 1 to after_write
    // reached the disk: those that did.
    bool reordered = false;
    std::vector<int> on_disk;
    bool clean_without_journal = false;
    std::vector<std::string> problems;  // simfs-check's lines for the image then
    bool clean_with_journal = false;
    // What the next start leaves: "before" or "after" the command, or
    // "neither" (a fault of the engine, never expected).
    std::string state_with_journal;
    std::string refusal;  // the start's refusal, when it refused the volume
};

struct CrashLab {
    std::string command;
    std::string setup_printed;  // what the setup printed: a refusal there means another start
    std::string printed;        // what the command printed
    std::vector<CrashStep> steps;
    std::vector<CrashPoint> points;
    int writes() const;
};

// The commands of a setup written on one line, separated by ';'.
std::vector<std::string> setup_lines(const std::string &text);

// Throws std::runtime_error when a volume cannot be made.
CrashLab run_crash_lab(const std::string &command, const CrashSetup &setup);

}  // namespace lab

}  // namespace simfs
