// simfs_check, image checker over a file: the metadata area is read at once, data blocks
// one at a time as the walk needs them, so that a check of a sound volume
// costs little more than the volume holds. A volume found damaged is repaired
// in a draft (check/repairs.h): a check only tells what the draft's repairs
// are, a repair writes them and checks again.
#include "check/checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "check/audit.h"
#include "check/draft.h"
#include "check/repairs.h"
#include "format/image_lock.h"
#include "format/positional_io.h"
#include "format/volume_layout.h"

namespace simfs {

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
            return fail(path + ": size " + std::to_string(st.st_size) + " bytes, expected " +
                        std::to_string(kImageSize));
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
    // Another program holds the image as its writer.
    bool writer_active() const { return image_lock::writer_pid(fd_) >= 0; }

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
    report.error = message;
    return report;
}

// The lines of findings, as far as their texts are kept.
std::vector<std::string> lines_of(const FindingList &findings, Told told) {
    std::vector<std::string> lines;
    for (const Finding &finding : findings.kept()) lines.push_back(line_of(finding, told));
    return lines;
}

// The volume as a draft to repair: its metadata area, its blocks read from
// the source.
Draft draft_of(model::ImageSource &source) {
    std::vector<unsigned char> metadata(kDataAreaOffset);
    if (!source.read_metadata(0, kDataAreaOffset, metadata.data())) std::fill(metadata.begin(), metadata.end(), 0);
    return Draft(std::move(metadata), [&source](int b, unsigned char *out) { return source.read_block(b, out); });
}

}  // namespace

Report check_source(model::ImageSource &source, bool writer_active) {
    Audit audit(source, writer_active);
    if (audit.unreadable()) return unreadable("the super block and bitmaps cannot be read");
    audit.run();
    Report report;
    report.notes = std::move(audit.notes);
    const model::Walk &walk = audit.walk();
    report.used_inodes = kInodeCount - clear_bits(walk.inode_bits(), kInodeCount);
    report.used_blocks = kDataBlocks - clear_bits(walk.block_bits(), kDataBlocks);
    if (audit.findings.empty()) return report;
    // Each problem as the repair tells it, with what it does.
    Draft draft = draft_of(source);
    report.findings = repair_volume(draft, writer_active);
    // A repair that sees nothing to mend where the audit does: the audit's
    // findings stand, without a repair.
    if (report.findings.empty()) report.findings = std::move(audit.findings);
    report.problems = lines_of(report.findings, Told::checked);
    return report;
}

Report check_bytes(const std::string &bytes) {
    if (bytes.size() != static_cast<size_t>(kImageSize))
        return unreadable("image is " + std::to_string(bytes.size()) + " bytes, expected " +
                          std::to_string(kImageSize));
    model::BytesSource source(bytes);
    return check_source(source);
}

Report check_image(const std::string &path) {
    ImageFileSource file;
    if (!file.open(path, false)) return unreadable(file.error());
    return check_source(file, file.writer_active());
}

Report repair_image(const std::string &path) {
    FindingList repairs;
    {
        ImageFileSource file;
        if (!file.open(path, true)) return unreadable(file.error());
        Audit audit(file, false);
        if (audit.unreadable()) return unreadable(path + ": the super block and bitmaps cannot be read");
        audit.run();
        if (audit.findings.empty()) return check_source(file);
        Draft draft = draft_of(file);
        repairs = repair_volume(draft, false);
        // Readers wait on the change lock, as for a command of the shell, so
        // that none sees a half-written repair.
        image_lock::begin_change(file.fd());
        const bool saved = draft.save(
            [&file](int offset, const unsigned char *in, int length) { return file.write(offset, in, length); });
        image_lock::end_change(file.fd());
        if (!saved) return unreadable(path + ": write failed: " + std::strerror(errno));
    }
    Report report = check_image(path);
    report.repair_run = true;
    report.repairs = std::move(repairs);
    return report;
}

std::vector<std::string> report_lines(const Report &report) {
    std::vector<std::string> lines = capped_lines(report.repairs, Told::repaired);
    if (report.unreadable) return lines;
    for (const std::string &note : report.notes) lines.push_back(note);
    for (std::string &line : capped_lines(report.findings, Told::checked)) lines.push_back(std::move(line));
    return lines;
}

std::string summary_line(const std::string &path, const Report &report) {
    if (report.unreadable) return report.error;
    const int found = report.findings.count();
    if (report.repair_run)
        return path + ": " + plural(report.repairs.count(), "problem", "problems") + " repaired; " +
               (found == 0 ? "the volume is clean" : plural(found, "problem", "problems") + " left");
    if (found > 0) return path + ": " + plural(found, "problem", "problems");
    return path + ": clean, " + std::to_string(report.used_inodes) + "/" + std::to_string(kInodeCount) + " inodes, " +
           std::to_string(report.used_blocks) + "/" + std::to_string(kDataBlocks) + " blocks";
}

int exit_status(const Report &report) {
    if (report.unreadable) return 2;
    if (report.repair_run) return report.clean() ? 1 : 4;
    return report.clean() ? 0 : 1;
}

}  // namespace check

}  // namespace simfs
