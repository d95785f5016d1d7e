// simfs_format, stories: the encoder and the decoder of story.h.
#include "format/story.h"

#include <cstring>

#include "format/volume_layout.h"

namespace simfs {

namespace story {
namespace {

// Turns a story into one flat string of bytes and back. The encoder appends each field in a fixed
// order through a Writer, and the decoder takes them in the same order through a Reader, so a
// change to one side needs the same change to the other. The Reader remembers its first failure
// and yields zeros after it, which lets the decoder run straight through and look at the reason
// once at the end.
const char kMagic[8] = {'S', 'F', 'S', 'T', 'O', 'R', 'Y', '\0'};

class Writer {
public:
    void u8(uint8_t v) { out_ += static_cast<char>(v); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void i64(int64_t v) { little(static_cast<uint64_t>(v), 8); }
    void bytes(const std::string &b) { out_ += b; }
    void text(const std::string &t) {
        u32(static_cast<uint32_t>(t.size()));
        out_ += t;
    }
    // A transfer's header is 1 + 4 + 4 + 1 = 10 bytes, the minimum that Reader::transfers passes
    // to count. The kept bytes carry no count of their own: the reader takes length bytes for
    // each, so before and after must both be exactly that long.
    void transfers(const std::vector<Transfer> &list) {
        u32(static_cast<uint32_t>(list.size()));
        for (const Transfer &t : list) {
            u8(static_cast<uint8_t>(t.kind));
            u32(static_cast<uint32_t>(t.offset));
            u32(static_cast<uint32_t>(t.length));
            u8(t.kept ? 1 : 0);
            if (!t.kept) continue;
            bytes(t.before);
            bytes(t.after);
        }
    }
    // Moves the text out, so it is the last call on a Writer.
    std::string take() { return std::move(out_); }

private:
    // Lowest byte first, whatever the host's own order: 0x0102 in two bytes goes out as 02, 01.
    void little(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    std::string out_;
};

// Reads from the front of the bytes; the first shortfall or bad value is
// kept in why, and every read after it fails too.
class Reader {
public:
    // Holds a reference, not a copy: the bytes must outlive the Reader.
    explicit Reader(const std::string &bytes) : bytes_(bytes) {}

    bool take(size_t n, std::string *into = nullptr) {
        if (!why_.empty()) return false;
        // at_ never passes the size, so the subtraction cannot wrap, whereas at_ + n could for a
        // huge n. On a shortfall neither at_ nor into changes.
        if (bytes_.size() - at_ < n) return fail("it ends early");
        if (into != nullptr) into->assign(bytes_, at_, n);
        at_ += n;
        return true;
    }
    uint64_t little(int n) {
        std::string b;
        // A failed read gives 0, so callers need not test each number.
        if (!take(n, &b)) return 0;
        uint64_t v = 0;
        // Goes from the last byte to the first, undoing Writer::little. The cast to unsigned char
        // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(little(1)); }
    uint16_t u16() { return static_cast<uint16_t>(little(2)); }
    uint32_t u32() { return static_cast<uint32_t>(little(4)); }
    int64_t i64() { return static_cast<int64_t>(little(8)); }
    void text(std::string &t) { take(u32(), &t); }
    // A count of items each at least `least` bytes long: never more than the
    // bytes left could hold, so that a bad count cannot make a huge vector.
    uint32_t count(size_t least) {
        const uint32_t n = u32();
        // With 25 bytes left and least 10, a count of 2 passes and 3 fails. Dividing the bytes
        // left avoids a product that could overflow.
        if (why_.empty() && n > (bytes_.size() - at_) / least) fail("a count is larger than what follows");
        // Zero after a failure, so the caller's resize and loop have nothing to do.
        return why_.empty() ? n : 0;
    }
    void transfers(std::vector<Transfer> &list) {
        const uint32_t n = count(10);
        list.resize(n);
        for (Transfer &t : list) {
            const uint8_t kind = u8();
            t.offset = static_cast<int>(u32());
            t.length = static_cast<int>(u32());
            const uint8_t kept = u8();
            if (kind > static_cast<uint8_t>(Kind::undone)) fail("a transfer of an unknown kind");
            t.kind = static_cast<Kind>(kind);
            // Compared as unsigned, so a value that turned negative as an int is seen as too
            // large. The offset is tested first, which keeps the subtraction below from wrapping;
            // an empty transfer right at the image's end passes.
            const uint32_t offset = static_cast<uint32_t>(t.offset), length = static_cast<uint32_t>(t.length);
            if (offset > static_cast<uint32_t>(layout::kImageSize) || length > layout::kImageSize - offset)
                fail("a transfer outside the image");
            if (kept > 1 || (kept == 1 && (t.kind == Kind::read || t.kind == Kind::saved)))
                fail("a transfer that keeps bytes it cannot have");
            t.kept = kept == 1;
            if (!t.kept || !why_.empty()) continue;
            // The length was checked above, so it is not negative here. A length of 4 takes 8
            // bytes: 4 before, then 4 after.
            take(t.length, &t.before);
            take(t.length, &t.after);
        }
    }
    bool fail(const std::string &why) {
        // Later failures mostly follow from the first, so only the first reason is kept.
        if (why_.empty()) why_ = why;
        return false;
    }
    bool at_end() const { return at_ == bytes_.size(); }
    const std::string &why() const { return why_; }

private:
    const std::string &bytes_;
    size_t at_ = 0;
    std::string why_;
};

}  // namespace

// before and after count even when kept is false, so transfers without kept bytes are equal only
// if those strings match too.
bool Transfer::operator==(const Transfer &o) const {
    return kind == o.kind && offset == o.offset && length == o.length && kept == o.kept && before == o.before &&
           after == o.after;
}

bool Step::operator==(const Step &o) const {
    return name == o.name && tag == o.tag && original == o.original && english == o.english && transfers == o.transfers;
}

// The times take part: the same command run twice gives unequal stories unless both times agree.
bool Story::operator==(const Story &o) const {
    return source == o.source && result == o.result && started_ns == o.started_ns && ended_ns == o.ended_ns &&
           command == o.command && said == o.said && opening == o.opening && steps == o.steps && undo == o.undo;
}

std::string encode(const Story &story) {
    Writer w;
    w.bytes(std::string(kMagic, sizeof kMagic));
    w.u16(kVersion);
    w.u8(static_cast<uint8_t>(story.source));
    w.u8(static_cast<uint8_t>(story.result));
    w.i64(story.started_ns);
    w.i64(story.ended_ns);
    w.text(story.command);
    w.text(story.said);
    w.transfers(story.opening);
    // The count goes ahead of the steps because the reader sizes its vector from it before reading
    // any.
    w.u32(static_cast<uint32_t>(story.steps.size()));
    for (const Step &step : story.steps) {
        w.text(step.name);
        w.text(step.tag);
        w.text(step.original);
        w.text(step.english);
        w.transfers(step.transfers);
    }
    w.transfers(story.undo);
    return w.take();
}

bool decode(const std::string &bytes, Story &story, std::string &why) {
    Reader r(bytes);
    std::string magic;
    // The comparison runs only after a full take, so memcmp has all its bytes; shorter input fails
    // as ending early.
    if (r.take(sizeof kMagic, &magic) && std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0)
        r.fail("it is not a story");
    const uint16_t version = r.u16();
    if (r.why().empty() && version != kVersion)
        r.fail("it is a story of version " + std::to_string(version) + ", not " + std::to_string(kVersion));
    const uint8_t source = r.u8(), result = r.u8();
    // The upper bounds rely on mount and failed being the last enumerators; a new one added after
    // them must be named here.
    if (source > static_cast<uint8_t>(Source::mount) || result > static_cast<uint8_t>(Result::failed))
        r.fail("an unknown source or result");
    story.source = static_cast<Source>(source);
    story.result = static_cast<Result>(result);
    story.started_ns = r.i64();
    story.ended_ns = r.i64();
    r.text(story.command);
    r.text(story.said);
    r.transfers(story.opening);
    // The smallest step is 20 bytes: four empty texts and an empty transfer list, each a 4-byte
    // count.
    story.steps.resize(r.count(20));
    for (Step &step : story.steps) {
        r.text(step.name);
        r.text(step.tag);
        r.text(step.original);
        r.text(step.english);
        r.transfers(step.transfers);
    }
    r.transfers(story.undo);
    // Tested only when all went well, since after a failure unread bytes are to be expected.
    if (r.why().empty() && !r.at_end()) r.fail("bytes follow its end");
    why = r.why();
    return why.empty();
}

const char *name_of(Source source) { return source == Source::mount ? "mount" : "shell"; }

// done comes from the default branch, as would a value outside the enumeration.
const char *name_of(Result result) {
    switch (result) {
    case Result::refused: return "refused";
    case Result::failed: return "failed";
    default: return "done";
    }
}

const char *name_of(Kind kind) {
    switch (kind) {
    case Kind::write: return "write";
    case Kind::saved: return "saved";
    case Kind::undone: return "undone";
    default: return "read";
    }
}

}  // namespace story

}  // namespace simfs
