// simfs_engine, files: "touch" creates a file of whole kilobytes filled with lowercase
// letters; "cat" reads one out.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "engine/letters.h"
#include "engine/file_system.h"
#include "trace/trace.h"

namespace simfs {

using layout::kNone;

Outcome FileSystem::create_file(const std::string &path, unsigned short filesize_kb) {
    Operand target = _operand(path);
    TRACE_STEP(Step::create_file, target.absolute, filesize_kb);
    _look_up(target);
    if (target.parent == kNone) return refused(Refusal::no_such_file, target.absolute);
    if (target.id != kNone) return refused(Refusal::exists, target.absolute);
    const Refusal shortage = _room_for_file(target.parent, filesize_kb, &target.slot);
    if (shortage != Refusal::none) return refused(shortage, target.absolute);
    const short id = _create_file(target.parent, _last_name(target), filesize_kb, &target.slot);
    TRACE_STEP(Step::create_file_record);
    TRACE_STEP(Step::record_line, _read_inode(id));
    TRACE_STEP(Step::create_file_done, target.absolute);
    return {};
}

// The letters go out in file order; a run of consecutive blocks (new files
// mostly are one) is one write of up to kLetterRun blocks. A small file's
// run is made on the stack.
void Engine::_write_letters(const std::vector<short> &blocks, Letters &letters) {
    constexpr size_t kLetterRun = 256, kRunOnStack = 4;
    const size_t run_blocks = std::min(blocks.size(), kLetterRun);
    // Not zeroed first: the letters fill every byte written.
    char on_stack[kRunOnStack * layout::kBlockSize];
    std::unique_ptr<char[]> on_heap;
    if (run_blocks > kRunOnStack) on_heap.reset(new char[run_blocks * layout::kBlockSize]);
    char *const run = on_heap ? on_heap.get() : on_stack;
    for (size_t first = 0; first < blocks.size();) {
        size_t n = 1;
        while (first + n < blocks.size() && n < kLetterRun && blocks[first + n] == blocks[first] + static_cast<int>(n))
            ++n;
        letters.fill(run, n * layout::kBlockSize);
        _write_data_blocks(blocks[first], static_cast<int>(n), run);
        first += n;
    }
}

short Engine::_create_file(short dir_inode_id, const std::string &name, int filesize_kb, const FreeSlot *free) {
    const short id = _get_avail_inode();
    TRACE_STEP(Step::create_file_inode, id);
    if (id == kNone) return kNone;
    _save_inode(id, 'f', filesize_kb * layout::kBlockSize);
    INode dir = _read_inode(dir_inode_id);
    _add_dentry(dir, id, name, free);

    // A copy passes the size of a damaged record, which may be negative.
    std::vector<short> blocks(static_cast<size_t>(std::max(0, filesize_kb)));
    const int taken = _get_avail_blocks(static_cast<int>(blocks.size()), blocks.data(),
                                        [](int i, short b) { TRACE_STEP(Step::create_file_block, i, b); });
    blocks.resize(static_cast<size_t>(taken));
    INode inode = _read_inode(id);
    _set_block_list(inode, blocks);

    // Seeded from the clock for every file: two files made in the same second
    // get the same letters.
    Letters letters(static_cast<unsigned>(time(nullptr)));
    _write_letters(blocks, letters);
    return id;
}

// Hands the file's data blocks (its list, in file order) to take, 1024 bytes
// at a time, after tracing what will be read. "cat" streams them instead of
// holding a whole file of up to 15 MiB in memory.
template <typename Take>
static void read_file(Engine &fs, const INode &inode, const std::vector<short> &blocks, Take take) {
    TRACE_STEP(Step::load_file);
    TRACE_STEP(Step::record_line, inode);
    TRACE_STEP(Step::load_file_block_count, blocks.size());
    TRACE_STEP(Step::load_file_blocks, trace::each_followed_by_space(blocks));
    char data[layout::kBlockSize] = {};
    for (short b : blocks) {
        fs._read_data_block(b, data);
        take(data);
    }
}

Outcome FileSystem::print_file(const std::string &path, const ContentSink &content) {
    Operand target = _operand(path);
    _look_up(target);
    if (target.id == kNone) return refused(Refusal::no_such_file, target.absolute);
    const INode inode = _read_inode(target.id);
    if (inode.file_type != 'f') return refused(Refusal::is_directory, target.absolute);
    // Exactly file_size bytes when the size fits the blocks, which a file
    // written through simfs-mount may end anywhere in; all of every block
    // otherwise, so that nothing a damaged record hides goes unseen.
    const std::vector<short> blocks = _get_block_list(inode);
    const auto count = static_cast<int>(blocks.size());
    long long left =
        layout::blocks_for_bytes(inode.file_size) == count ? inode.file_size : 1LL * count * layout::kBlockSize;
    read_file(*this, inode, blocks, [&](const char *data) {
        const long long n = std::min<long long>(left, layout::kBlockSize);
        content(data, static_cast<size_t>(n));
        left -= n;
    });
    return {};
}

}  // namespace simfs
