// simfs_model, a fixed array whose elements start as zero, mapped straight from the host:
// its zeroed pages are only handed out as they are first touched, so a walk
// that reaches a few of the 8192 inodes touches only the few pages it needs,
// where a vector (or calloc, on a heap in use) would write every element
// first. It is what makes a start on a small volume cheap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace simfs {

namespace model {

template <typename T>
class ZeroedArray {
public:
    explicit ZeroedArray(size_t n) : bytes_(n * sizeof(T)) {
        void *pages = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<T *>(pages);
    }
    ~ZeroedArray() { munmap(data_, bytes_); }
    ZeroedArray(const ZeroedArray &) = delete;
    ZeroedArray &operator=(const ZeroedArray &) = delete;

    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

private:
    size_t bytes_;
    T *data_;
};

}  // namespace model

}  // namespace simfs
