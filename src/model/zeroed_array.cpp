// simfs_model, the pages under every ZeroedArray: see zeroed_array.h.
#include "model/zeroed_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace simfs {

namespace model {

namespace {

// Address space only: a page costs memory once it is touched. Enough for the
// engine's journal marks, a walk and an audit at once.
constexpr size_t kKeptBytes = size_t{1} << 20;

size_t whole_pages(size_t bytes) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

unsigned char *map_zeroed(size_t bytes) {
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<unsigned char *>(pages);
}

// Arrays come and go last in, first out (members, locals): the one given
// back last brings the top down to where it began. Below `top` pages are in
// use; from there up to `written` they were used before and hold old values.
struct KeptPages {
    std::mutex mutex;
    unsigned char *base = nullptr;
    size_t top = 0, written = 0;
    int held = 0;

    bool holds(const void *pages) const {
        const auto *p = static_cast<const unsigned char *>(pages);
        return base != nullptr && p >= base && p < base + kKeptBytes;
    }

    unsigned char *take(size_t bytes) {
        if (base == nullptr && (base = map_zeroed(kKeptBytes)) == nullptr) return nullptr;
        if (held == 0) top = 0;
        if (top + bytes > kKeptBytes) return nullptr;
        if (written > top) {
            // MADV_DONTNEED leaves private anonymous pages reading as zero.
            if (madvise(base + top, written - top, MADV_DONTNEED) != 0) return nullptr;
            written = top;
        }
        unsigned char *pages = base + top;
        top += bytes;
        if (top > written) written = top;
        ++held;
        return pages;
    }

    void give_back(void *pages, size_t bytes) {
        if (static_cast<unsigned char *>(pages) + bytes == base + top) top -= bytes;
        --held;
    }
};

// Never destroyed: arrays in objects of static lifetime go at exit, in no
// order this file can know.
KeptPages &kept() {
    static KeptPages *pages = new KeptPages;
    return *pages;
}

}  // namespace

void *take_zeroed_pages(size_t bytes) {
    bytes = whole_pages(bytes);
    {
        KeptPages &k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (unsigned char *pages = k.take(bytes)) return pages;
    }
    unsigned char *own = map_zeroed(bytes);
    if (own == nullptr) throw std::bad_alloc();
    return own;
}

void give_back_pages(void *pages, size_t bytes) {
    bytes = whole_pages(bytes);
    {
        KeptPages &k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.holds(pages)) return k.give_back(pages, bytes);
    }
    munmap(pages, bytes);
}

}  // namespace model

}  // namespace simfs
