// simfs_model, a fixed array whose elements start as zero, in pages of the host's
// zero-filled memory: they are only handed out as they are first touched, so
// a walk that reaches a few of the 8192 inodes touches only the few pages it
// needs, where a vector (or calloc, on a heap in use) would write every
// element first. It is what makes a start on a small volume cheap.
#pragma once

#include <cstddef>

namespace simfs {

namespace model {

// The pages under every ZeroedArray: one mapping kept for the process, handed
// out from its start and taken back as the arrays go, so that a check does not
// map and unmap each of its arrays. Pages given back are zeroed again (in one
// call for all of them) before they are handed out once more; an array that
// does not fit gets a mapping of its own. Both throw std::bad_alloc when the
// host has no memory.
void *take_zeroed_pages(size_t bytes);
void give_back_pages(void *pages, size_t bytes);

template <typename T>
class ZeroedArray {
public:
    explicit ZeroedArray(size_t n) : bytes_(n * sizeof(T)), data_(static_cast<T *>(take_zeroed_pages(bytes_))) {}
    ~ZeroedArray() { give_back_pages(data_, bytes_); }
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
