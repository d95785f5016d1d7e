// Command streams on a fresh volume: the input is split into lines, each run
// through the shell exactly as typed at the prompt. "exit" ends the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/shell.h"
#include "engine/file_system.h"

namespace simfs {

namespace {

// Streams longer than this add nothing but time.
constexpr size_t kMaxInput = 4096;
constexpr int kMaxLines = 128;

std::string fresh_image;

}  // namespace

int initialize() {
    fresh_image = fuzz::set_up();
    return 0;
}

int test_one_input(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    fuzz::write_image(fresh_image);
    const std::string input(reinterpret_cast<const char *>(data), size);
    {
        FileSystem fs;
        size_t start = 0;
        for (int n = 0; n < kMaxLines && start <= input.size(); ++n) {
            size_t end = input.find('\n', start);
            if (end == std::string::npos) end = input.size();
            const bool go_on = shell::execute_line(fs, input.substr(start, end - start));
            fuzz::check_image_size("a command");
            if (!go_on) break;
            start = end + 1;
        }
    }
    fuzz::check_image_size("the exit");
    return 0;
}

}  // namespace simfs

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return simfs::initialize(); }
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return simfs::test_one_input(data, size); }
