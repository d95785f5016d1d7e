// Randomized command streams through the real shell, with the image checked
// after every command.
//
// Each stream starts on a fresh volume and runs seeded random lines through
// shell::execute_line: every command, valid and invalid paths, "." and ".."
// components, deep trees, sizes near the free space, long names, links,
// copies, removals, "erase", and "exit" followed by a fresh mount of the same
// image. After every command the volume held in memory must agree with the
// image (size, super block, bitmaps, counters), and check::check_image must
// find the image clean. A command that runs longer than kCommandTimeout
// seconds counts as a hang.
//
// A failing stream is replayed and shrunk: the test prints its seed and the
// shortest list of commands found that still fails from a fresh volume.
//
// A longer run by hand, with a seed and a count of commands:
//   SIMFS_RANDOM_SEED=12345 SIMFS_RANDOM_COMMANDS=200000 build/tests/simfs_slow_tests --gtest_filter=Random.ByHand
// SIMFS_RANDOM_COMMANDS alone also sets the length of the fixed-seed streams.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check/checker.h"
#include "shell/discarded_output.h"
#include "shell/shell.h"
#include "engine/file_system.h"
#include "support/temp_dir.h"
#include "support/volume.h"
#include "trace/trace.h"

namespace simfs {

namespace {

constexpr int kDefaultCommands = 2500;  // per fixed seed
constexpr int kCommandTimeout = 120;    // seconds without progress: a hang
constexpr int kMaxReplays = 400;        // bound of the shrinking

// --- Running commands, and what "consistent" means after each one.

// The image on disk must be the volume that the program holds in memory:
// same size, same super block and bitmaps, counters equal to the clear bits.
// Empty when it is; otherwise what differs.
std::string memory_matches_image(const FileSystem &fs) {
    FILE *image = std::fopen("file.sys", "rb");
    if (image == nullptr) return "file.sys is missing";
    std::vector<unsigned char> head(layout::kInodeTableOffset);
    std::fseek(image, 0, SEEK_END);
    const long size = std::ftell(image);
    std::fseek(image, 0, SEEK_SET);
    const size_t got = std::fread(head.data(), 1, head.size(), image);
    std::fclose(image);
    if (size != layout::kImageSize) return "file.sys is " + std::to_string(size) + " bytes";
    if (got != head.size()) return "file.sys cannot be read";

    unsigned char super[layout::kSuperBlockSize];
    peer(fs).super_block.encode(super);
    if (std::memcmp(super, head.data(), sizeof super) != 0) return "the super block in memory differs from the image";
    if (std::memcmp(peer(fs).block_bitmap, head.data() + layout::kBlockBitmapOffset, layout::kBlockBitmapSize) != 0)
        return "the block bitmap in memory differs from the image";
    if (std::memcmp(peer(fs).inode_bitmap, head.data() + layout::kInodeBitmapOffset, layout::kInodeBitmapSize) != 0)
        return "the inode bitmap in memory differs from the image";
    auto bit = [](const unsigned char *map, int id) { return (map[id / 8] >> (id % 8)) & 1; };
    int free_blocks = 0, free_inodes = 0;
    for (int b = 0; b < layout::kDataBlocks; ++b) free_blocks += !bit(peer(fs).block_bitmap, b);
    for (int b = layout::kDataBlocks; b < layout::kBlockBitmapSize * 8; ++b)
        if (bit(peer(fs).block_bitmap, b)) return "block bit " + std::to_string(b) + " is set";
    for (int i = 0; i < layout::kInodeCount; ++i) free_inodes += !bit(peer(fs).inode_bitmap, i);
    if (free_blocks != peer(fs).super_block.avail_block_num)
        return "avail_block_num " + std::to_string(peer(fs).super_block.avail_block_num) + ", clear bits " +
               std::to_string(free_blocks);
    if (free_inodes != peer(fs).super_block.avail_inode_num)
        return "avail_inode_num " + std::to_string(peer(fs).super_block.avail_inode_num) + ", clear bits " +
               std::to_string(free_inodes);
    return "";
}

std::string check_after(const FileSystem &fs) {
    std::string problem = memory_matches_image(fs);
    if (!problem.empty()) return problem;
    const check::Report report = check::check_image("file.sys");
    if (report.unreadable) return "the checker cannot read the image";
    if (!report.problems.empty()) {
        std::string all = "the checker found " + std::to_string(report.problems.size()) + " problems:";
        for (size_t i = 0; i < report.problems.size() && i < 10; ++i) all += "\n    " + report.problems[i];
        return all;
    }
    return "";
}

// A mounted volume in the current directory; "exit" mounts the image afresh,
// as the next start of the program would.
class Volume {
public:
    Volume() { mount(); }
    FileSystem &fs() { return *fs_; }
    void run(const std::string &line) {
        if (!shell::execute_line(*fs_, line)) {
            fs_.reset();
            mount();
        }
    }

private:
    void mount() { fs_ = std::make_unique<ShellFileSystem>(); }
    std::unique_ptr<FileSystem> fs_;
};

// --- The generator: random lines chosen from the volume as it is.

class Generator {
public:
    Generator(uint32_t seed, FileSystem &fs) : rng_(seed), fs_(&fs) {}
    void use(FileSystem &fs) { fs_ = &fs; }

    std::string next() {
        survey();
        const int pick = below(1000);
        if (pick < 50) return word({"ls", "l", "dir"}) + (coin(10) ? " " + any_path() : "");
        if (pick < 130) return cd();
        if (pick < 150) return "sum";
        if (pick < 190) return "cat " + path_to(files_or_any());
        if (pick < 370) return touch();
        if (pick < 480) return mkdir();
        if (pick < 560) return "rm " + operands(1 + below(3), false);
        if (pick < 620) return "rm " + flag() + " " + operands(1 + below(2), true);
        if (pick < 680) return "cp " + path_to(files_or_any()) + " " + destination();
        if (pick < 740) return "cp " + flag() + " " + path_to(dirs_or_any()) + " " + destination();
        if (pick < 810) return "ln " + path_to(files_or_any()) + " " + destination();
        if (pick < 860) return "stat " + any_path();
        if (pick < 870) return word({"bitmap", "bm", "cmd"});
        if (pick < 873) return "erase";
        if (pick < 883) return "exit";
        return odd_line();
    }

private:
    struct Node {
        std::string path;  // absolute, no trailing slash ("/" for the root)
        bool dir;
    };

    int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    bool coin(int percent) { return below(100) < percent; }
    std::string word(std::initializer_list<const char *> words) {
        return *(words.begin() + below(static_cast<int>(words.size())));
    }

    // Walks the tree as it is now, bounded, so that lines name what exists.
    void survey() {
        trace::Mute quiet;
        nodes_.clear();
        std::set<short> seen{0};
        std::vector<std::pair<std::string, short>> todo{{"/", 0}};
        nodes_.push_back({"/", true});
        while (!todo.empty() && nodes_.size() < 300) {
            auto [path, id] = todo.back();
            todo.pop_back();
            for (const Dentry &entry : peer(*fs_)._load_dentries(peer(*fs_)._read_inode(id))) {
                const std::string name = entry.name();
                if (name == "." || name == ".." || !seen.insert(entry.inode_id).second) continue;
                const std::string child = (path == "/" ? "" : path) + "/" + name;
                const bool dir = peer(*fs_)._read_inode(entry.inode_id).file_type == 'd';
                nodes_.push_back({child, dir});
                if (dir) todo.push_back({child, entry.inode_id});
            }
        }
    }

    std::vector<Node> pick_nodes(bool dirs) {
        std::vector<Node> out;
        for (const Node &n : nodes_)
            if (n.dir == dirs) out.push_back(n);
        return out;
    }
    std::string files_or_any() {
        std::vector<Node> files = pick_nodes(false);
        if (files.empty() || coin(15)) return any_path_absolute();
        return files[below(static_cast<int>(files.size()))].path;
    }
    std::string dirs_or_any() {
        std::vector<Node> dirs = pick_nodes(true);
        if (coin(10)) return any_path_absolute();
        return dirs[below(static_cast<int>(dirs.size()))].path;
    }
    std::string existing_absolute() { return nodes_[below(static_cast<int>(nodes_.size()))].path; }
    std::string any_path_absolute() {
        if (coin(70)) return existing_absolute();
        const std::string base = dirs_or_root();
        return (base == "/" ? "" : base) + "/" + name();
    }
    std::string dirs_or_root() {
        std::vector<Node> dirs = pick_nodes(true);
        return dirs[below(static_cast<int>(dirs.size()))].path;
    }
    std::string any_path() { return path_to(any_path_absolute()); }

    // A name: mostly short and shared, so that lines meet each other's names;
    // now and then at or past the 29 bytes an entry holds, or odd.
    std::string name() {
        static const char *const shared[] = {"a", "b", "c", "d", "e", "f1", "f2", "x", "y", "zz", "dir", "file"};
        const int kind = below(100);
        if (kind < 80) return shared[below(12)];
        if (kind < 86) return std::string(28 + below(4), static_cast<char>('k' + below(3)));
        if (kind < 90) return std::string(30 + below(10), 'm') + std::to_string(below(3));
        if (kind < 94) return "." + std::string(1 + below(2), '.');
        if (kind < 97) return "n" + std::to_string(below(1000));
        return word({"-f", "-x", "a-r", "{}", "%s", "\xe4\xb8\xad"});
    }

    // How a path to an absolute target is typed: as it is, relative to the
    // working directory, with "." and ".." components, doubled or trailing
    // slashes.
    std::string path_to(const std::string &target) {
        const std::string wd = peer(*fs_).working_dir;
        std::string typed = target;
        const int form = below(100);
        if (form < 35) {
            std::string prefix = wd;
            if (prefix.empty() || prefix.back() != '/') prefix += "/";
            if (target.compare(0, prefix.size(), prefix) == 0 && target.size() > prefix.size())
                typed = target.substr(prefix.size());
        } else if (form < 45) {
            typed = "./" + relative_or(target);
        } else if (form < 55) {
            typed = "../" + relative_or(target);
        } else if (form < 62) {
            const size_t cut = target.rfind('/');
            if (cut != std::string::npos && cut > 0)
                typed = target.substr(0, cut) + "/" + word({"x", "a", ".", "zz"}) + "/.." + target.substr(cut);
        } else if (form < 66) {
            typed = target + "/";
        } else if (form < 69) {
            typed = "/" + target;
        } else if (form < 72) {
            typed = target + word({"/.", "/..", "/./.", "/../.."});
        }
        return typed.empty() ? "." : typed;
    }
    std::string relative_or(const std::string &target) { return target == "/" ? "." : target.substr(1); }

    std::string destination() {
        const int kind = below(100);
        if (kind < 45) {
            const std::string base = dirs_or_root();
            return path_to((base == "/" ? "" : base) + "/" + name());
        }
        if (kind < 75) return path_to(dirs_or_root());
        if (kind < 85) return path_to(files_or_any());
        const std::string base = dirs_or_root();
        return path_to((base == "/" ? "" : base) + "/" + name() + "/" + name());
    }

    std::string cd() {
        const int kind = below(100);
        if (kind < 50) return "cd " + path_to(dirs_or_root());
        if (kind < 60) return word({"cd ..", "cd ../..", "cd /", "cd .", "cd //"});
        if (kind < 70) return "cd " + path_to(files_or_any());
        if (kind < 75) return word({"cd", "changeDir", "cd a b"});
        // Deep: down to the deepest directory known.
        std::string deepest = "/";
        for (const Node &n : nodes_)
            if (n.dir &&
                std::count(n.path.begin(), n.path.end(), '/') > std::count(deepest.begin(), deepest.end(), '/'))
                deepest = n.path;
        return "cd " + path_to(deepest);
    }

    std::string flag() { return word({"-r", "-r", "-rf", "-fr", "--recursive"}); }

    std::string operands(int n, bool dirs) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            if (i) out += " ";
            out += path_to(dirs && coin(60) ? dirs_or_root() : (coin(50) ? files_or_any() : any_path_absolute()));
        }
        return out;
    }

    // Blocks a file of kb kilobytes takes, address blocks included.
    static int blocks_for(int kb) { return kb + layout::address_blocks_for(kb); }

    std::string touch() {
        const std::string base = coin(85) ? dirs_or_root() : "/" + name();
        std::string target = (base == "/" ? "" : base) + "/" + name();
        if (coin(10)) target = existing_absolute();
        const int avail = peer(*fs_).super_block.avail_block_num;
        std::string size;
        const int kind = below(100);
        if (kind < 50) {
            size = std::to_string(below(13));
        } else if (kind < 70) {
            size = std::to_string(13 + below(300));
        } else if (kind < 80) {
            static const int edges[] = {10, 11, 522, 523, 524, 1034, 1035, 1546, 1547};
            size = std::to_string(edges[below(9)] + below(3) - 1);
        } else if (kind < 92) {
            // Near the free space: up to a few blocks more or fewer than fit.
            // On a roomy volume, a third of it, so that it fills up in steps.
            int kb = 0;
            if (avail > 3000) {
                kb = avail / 3;
            } else {
                const int want = avail + below(6) - 3;
                while (kb < 32767 && blocks_for(kb + 1) <= want) ++kb;
                if (blocks_for(kb) < want) ++kb;
            }
            size = std::to_string(std::max(kb, 0));
        } else {
            size = word({"abc", "-1", "40000", "7kb", "65537", "99999999999", "+3", "0x10", "32767", "32768"});
        }
        return word({"touch", "touch", "touch", "createFile"}) + " " + path_to(target) + " " + size;
    }

    std::string mkdir() {
        std::string line = word({"mkdir", "mkdir", "createDir"});
        const int n = 1 + below(3);
        for (int i = 0; i < n; ++i) {
            std::string target = dirs_or_root();
            const int depth = coin(20) ? 3 + below(8) : 1 + below(2);
            for (int d = 0; d < depth; ++d) target = (target == "/" ? "" : target) + "/" + name();
            if (coin(10)) target = existing_absolute();
            line += " " + path_to(target);
        }
        return line;
    }

    std::string odd_line() {
        switch (below(8)) {
        case 0: return word({"LS", "Ls", "lx", "mk", "rmdir", "copy"});
        case 1: return word({"cat", "cat a b", "stat", "stat a b", "ln a", "ln a b c"});
        case 2: return word({"touch", "touch f", "touch f 1 2", "createFile f"});
        case 3: return word({"rm", "rm -r", "rm -rf", "cp", "cp a", "cp -r a", "cp -r"});
        case 4: return word({"mkdir", "createDir"});
        case 5: return std::string(1 + below(3), ' ') + "ls" + std::string(below(3), ' ');
        case 6: return word({"", "   ", "\t", "\tls", "ls\t-l"});
        default: return "sum " + name();
        }
    }

    std::mt19937 rng_;
    FileSystem *fs_;
    std::vector<Node> nodes_;
};

// --- Streams in a child process, watched by the test.

// A child's report on its pipe: each line it is about to run, then one of
// these markers.
const char kFailMark = '\x01';
const char kDoneMark = '\x02';

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put <= 0) return;
        done += static_cast<size_t>(put);
    }
}

struct Outcome {
    bool failed = false;
    std::string reason;
    std::vector<std::string> lines;  // every line started, the failing one last
};

// Runs body(report) in a child whose working directory is a fresh temporary
// directory and whose standard output goes nowhere; body reports each line
// through report(line) before it runs it and returns "" or a problem.
template <typename Body>
Outcome in_child(Body body) {
    TempDir dir;
    int fds[2];
    if (pipe(fds) != 0) return {true, "pipe failed", {}};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        shell::DiscardedOutput quiet;  // held until _exit
        const std::string problem = body([&](const std::string &line) { write_all(fds[1], line + "\n"); });
        write_all(fds[1], problem.empty() ? std::string(1, kDoneMark) : kFailMark + problem);
        _exit(0);
    }
    close(fds[1]);
    Outcome outcome;
    std::string pending;
    bool done = false;
    char buffer[65536];
    for (;;) {
        pollfd watch{fds[0], POLLIN, 0};
        const int ready = poll(&watch, 1, kCommandTimeout * 1000);
        if (ready == 0) {
            kill(pid, SIGKILL);
            outcome.failed = true;
            outcome.reason = "no command ended within " + std::to_string(kCommandTimeout) + " seconds (a hang)";
            break;
        }
        if (ready < 0) continue;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while (!pending.empty() && pending[0] != kFailMark && pending[0] != kDoneMark &&
               (end = pending.find('\n')) != std::string::npos) {
            outcome.lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (!pending.empty() && pending[0] == kDoneMark) done = true;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!outcome.failed && !pending.empty() && pending[0] == kFailMark) {
        outcome.failed = true;
        outcome.reason = pending.substr(1);
    } else if (!outcome.failed && !done) {
        outcome.failed = true;
        outcome.reason = WIFSIGNALED(status) ? "the program died of signal " + std::to_string(WTERMSIG(status))
                                             : "the program stopped with status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
}

// A random stream of count lines from seed; stops at the first problem.
Outcome run_stream(uint32_t seed, int count) {
    return in_child([&](auto report) -> std::string {
        Volume volume;
        Generator generator(seed, volume.fs());
        std::string problem = check_after(volume.fs());
        for (int i = 0; i < count && problem.empty(); ++i) {
            const std::string line = generator.next();
            report(line);
            volume.run(line);
            generator.use(volume.fs());
            problem = check_after(volume.fs());
        }
        return problem;
    });
}

// The given lines from a fresh volume, checked after each one.
bool replay_fails(const std::vector<std::string> &lines) {
    return in_child([&](auto report) -> std::string {
               Volume volume;
               for (const std::string &line : lines) {
                   report(line);
                   volume.run(line);
                   const std::string problem = check_after(volume.fs());
                   if (!problem.empty()) return problem;
               }
               return "";
           })
        .failed;
}

// Delta debugging: drops chunks of lines, then single lines, as long as the
// rest still fails. Bounded by kMaxReplays tries.
template <typename Fails>
std::vector<std::string> shrink(std::vector<std::string> lines, Fails fails) {
    int replays = 0;
    size_t chunks = 2;
    while (lines.size() >= 2 && replays < kMaxReplays) {
        const size_t size = (lines.size() + chunks - 1) / chunks;
        bool dropped = false;
        for (size_t start = 0; start < lines.size() && replays < kMaxReplays; start += size) {
            std::vector<std::string> rest(lines.begin(), lines.begin() + start);
            rest.insert(rest.end(), lines.begin() + std::min(start + size, lines.size()), lines.end());
            ++replays;
            if (!rest.empty() && fails(rest)) {
                lines = rest;
                chunks = std::max<size_t>(chunks - 1, 2);
                dropped = true;
                break;
            }
        }
        if (!dropped) {
            if (size == 1) break;
            chunks = std::min(chunks * 2, lines.size());
        }
    }
    return lines;
}

std::string quoted(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &line : lines) out += "    " + line + "\n";
    return out;
}

void run_and_report(uint32_t seed, int count) {
    const Outcome outcome = run_stream(seed, count);
    if (!outcome.failed) {
        EXPECT_EQ(static_cast<int>(outcome.lines.size()), count);
        return;
    }
    std::string message = "seed " + std::to_string(seed) + ", after " + std::to_string(outcome.lines.size()) +
                          " commands: " + outcome.reason + "\n";
    if (replay_fails(outcome.lines)) {
        const std::vector<std::string> shortest = shrink(outcome.lines, replay_fails);
        message += "the shortest command list found that fails from a fresh volume (" +
                   std::to_string(shortest.size()) + " commands):\n" + quoted(shortest);
    } else {
        message += "the replay from a fresh volume does not fail; the last commands were:\n" +
                   quoted(std::vector<std::string>(outcome.lines.end() - std::min<size_t>(outcome.lines.size(), 30),
                                                   outcome.lines.end()));
    }
    ADD_FAILURE() << message;
}

int commands_per_stream() {
    const char *count = std::getenv("SIMFS_RANDOM_COMMANDS");
    return count ? std::max(1, std::atoi(count)) : kDefaultCommands;
}

}  // namespace

class Random : public ::testing::TestWithParam<uint32_t> {};

// Eight fixed seeds of kDefaultCommands lines each: 20,000 commands in all.
TEST_P(Random, StreamStaysConsistent) { run_and_report(GetParam(), commands_per_stream()); }

INSTANTIATE_TEST_SUITE_P(FixedSeeds, Random, ::testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return "seed_" + std::to_string(info.param);
                         });

TEST(Random, ByHand) {
    const char *seed = std::getenv("SIMFS_RANDOM_SEED");
    if (seed == nullptr) GTEST_SKIP() << "set SIMFS_RANDOM_SEED (and SIMFS_RANDOM_COMMANDS) to run";
    run_and_report(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)), commands_per_stream());
}

// The shrinking itself, with a fault that needs two lines: the list must come
// down to exactly those two, in their order.
TEST(Random, ShrinkKeepsOnlyTheLinesThatFail) {
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("ls " + std::to_string(i));
    lines[7] = "touch a/f 3";
    lines[31] = "stat a/f";
    auto fails = [](const std::vector<std::string> &candidate) {
        auto first = std::find(candidate.begin(), candidate.end(), "touch a/f 3");
        return first != candidate.end() && std::find(first, candidate.end(), "stat a/f") != candidate.end();
    };
    EXPECT_EQ(shrink(lines, fails), (std::vector<std::string>{"touch a/f 3", "stat a/f"}));
}

}  // namespace simfs
