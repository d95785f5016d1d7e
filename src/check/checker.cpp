// simfs_check, image checker over a file: the metadata area is read at once, data blocks
// one at a time as the walk needs them, so that a check costs little more than
// the volume holds. A repair works on a draft of the volume and walks it twice:
// once to mend what changes what the walk sees (the geometry, record ids, ".",
// a directory's double-indirect address), then again to recompute the bitmaps,
// counters, link counts and sizes from the walk, so that a second repair finds
// nothing more to change.
#include "check/checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "check/audit.h"
#include "check/repairs.h"
#include "format/image_lock.h"
#include "format/positional_io.h"
#include "format/volume_layout.h"

namespace check {
namespace {

using namespace layout;

// The image file, open for the whole check, its metadata area read at once.
// A check waits for the command in progress and holds byte 1 while it reads,
// so that it sees only whole commands; a repair is the writer, and refuses
// while another program is.
class ImageFileSource : public model::ImageSource {
public:
    ~ImageFileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // False with error() set when the file is missing, unreadable or not an
    // image of the right size.
    bool open(const std::string &path, bool writable) {
        // Never blocks: a FIFO or a device at the path is refused, not opened for good.
        fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return fail(path + ": cannot open: " + std::strerror(errno));
        struct stat st, named;
        if (::fstat(fd_, &st) != 0) return fail(path + ": cannot read: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
        if (st.st_size != kImageSize)
            return fail(path + ": size " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(kImageSize));
        if (writable && !image_lock::take_writer(fd_))
            return fail(path + ": " + image_lock::in_use_text(image_lock::writer_pid(fd_)) + "; not repaired");
        if (!writable) image_lock::hold_read(fd_);
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            return fail(path + ": replaced while it was being opened");
        meta_.resize(kDataAreaOffset);
        if (!pread_all(fd_, meta_.data(), kDataAreaOffset, 0)) return fail(path + ": cannot read the metadata area");
        return true;
    }

    const std::string &error() const { return error_; }
    const std::vector<unsigned char> &metadata() const { return meta_; }
    int fd() const { return fd_; }

    bool read_metadata(int offset, int length, unsigned char *out) override {
        if (offset < 0 || length < 0 || offset + length > kDataAreaOffset) return false;
        std::memcpy(out, meta_.data() + offset, static_cast<size_t>(length));
        return true;
    }

    bool read_block(int b, unsigned char *out) override {
        return valid_block_id(b) && pread_all(fd_, out, kBlockSize, block_offset(b));
    }

    bool write(int offset, const unsigned char *in, int length) const {
        return pwrite_all(fd_, in, static_cast<size_t>(length), offset);
    }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    int fd_ = -1;
    std::vector<unsigned char> meta_;
    std::string error_;
};

Report unreadable(const std::string &message) {
    Report report;
    report.unreadable = true;
    report.problems.push_back(message);
    return report;
}

using Repair = void (*)(Draft &, const Audit &, Lines &);

// Audits the draft once and makes each repair from what it found.
void repair_from_one_audit(Draft &draft, std::initializer_list<Repair> repairs, Lines &lines) {
    Audit audit(draft);
    audit.run();
    for (Repair repair : repairs) repair(draft, audit, lines);
}

// Everything that a repair changes, written into the draft.
Lines repair(Draft &draft) {
    Lines lines;
    repair_from_one_audit(
        draft, {repair_geometry, repair_record_ids, repair_dot_entries, repair_directory_double_indirect}, lines);
    repair_from_one_audit(draft, {repair_inode_bitmap, repair_block_bitmap, repair_link_counts, repair_sizes},
                               lines);
    repair_free_counters(draft, lines);
    return lines;
}

}  // namespace

Report check_source(model::ImageSource &source) {
    Audit audit(source);
    if (audit.unreadable()) return unreadable("the super block and bitmaps cannot be read");
    audit.run();
    Report report;
    report.findings = std::move(audit.findings);
    for (const Finding &finding : report.findings) report.problems.push_back(finding.text);
    const model::Walk &walk = audit.walk();
    for (int id = 0; id < kInodeCount; ++id) report.used_inodes += walk.allocated(id);
    for (int b = 0; b < kDataBlocks; ++b) report.used_blocks += bit_is_set(walk.block_bits(), b);
    return report;
}

Report check_bytes(const std::string &bytes) {
    if (bytes.size() != static_cast<size_t>(kImageSize))
        return unreadable("image is " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(kImageSize));
    model::BytesSource source(bytes);
    return check_source(source);
}

Report check_image(const std::string &path) {
    ImageFileSource file;
    if (!file.open(path, false)) return unreadable(file.error());
    return check_source(file);
}

Report repair_image(const std::string &path) {
    Lines lines;
    {
        ImageFileSource file;
        if (!file.open(path, true)) return unreadable(file.error());
        Draft draft(file.metadata(), [&file](int b, unsigned char *out) { return file.read_block(b, out); });
        lines = repair(draft);
        // Readers wait on the change lock, as for a command of the shell, so
        // that none sees a half-written repair.
        image_lock::begin_change(file.fd());
        const bool saved = lines.empty() || draft.save([&file](int offset, const unsigned char *in, int length) {
            return file.write(offset, in, length);
        });
        image_lock::end_change(file.fd());
        if (!saved) {
            Report report = unreadable(path + ": write failed: " + std::strerror(errno));
            report.repairs = std::move(lines);
            return report;
        }
    }
    Report report = check_image(path);
    report.repairs = std::move(lines);
    return report;
}

std::vector<std::string> problem_lines(const Report &report) {
    if (report.unreadable) return {};
    return capped_lines(report.findings);
}

std::string summary_line(const std::string &path, const Report &report) {
    if (report.unreadable) return report.problems.empty() ? path + ": cannot be read" : report.problems.front();
    if (!report.problems.empty())
        return path + ": " + plural(static_cast<int>(report.problems.size()), "problem", "problems");
    return path + ": clean, " + std::to_string(report.used_inodes) + "/" + std::to_string(kInodeCount) + " inodes, " +
           std::to_string(report.used_blocks) + "/" + std::to_string(kDataBlocks) + " blocks";
}

int exit_status(const Report &report) {
    if (report.unreadable) return 2;
    return report.problems.empty() ? 0 : 1;
}

}  // namespace check
