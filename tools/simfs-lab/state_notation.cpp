// simfs_lab: the state notation: written from the walk of a volume, read from a
// student's text, and the first difference of two states.
#include "state_notation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "model/image_source.h"
#include "model/volume_model.h"
#include "model/volume_walk.h"
#include "format/image_lock.h"
#include "format/volume_layout.h"

namespace simfs {

namespace lab {
namespace {

using namespace layout;

// The numbers come out in rising order, which id_runs needs to join neighbours.
std::vector<int> set_bits(const unsigned char *bitmap, int bits) {
    std::vector<int> ids;
    for (int n = 0; n < bits; ++n)
        if (bit_is_set(bitmap, n)) ids.push_back(n);
    return ids;
}

// These are the names that would be misread bare: "-" stands for a free slot, and spaces, commas
// and bars part the items. The bytes are taken as unsigned so that those from 0x80 up are not
// mistaken for control characters.
bool needs_quotes(const std::string &name) {
    if (name.empty() || name == "-") return true;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f || c == ',' || c == '|' || c == '"' || c == '\\') return true;
    return false;
}

std::string join(const std::vector<std::string> &items, const std::string &separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// One block of a record's list as the notation writes it.
struct Listed {
    enum class Kind { data, address, double_indirect } kind;
    int block;
};

// "b2-3,i16,b14": runs of consecutive data blocks joined.
std::string written_list(const std::vector<Listed> &list) {
    std::vector<std::string> items;
    // The order of the list is kept, not sorted: blocks 2, 3 give "b2-3", but 3, 2 give "b3,b2".
    // An address block ends a run even when its number would continue it.
    for (size_t i = 0; i < list.size();) {
        if (list[i].kind != Listed::Kind::data) {
            items.push_back((list[i].kind == Listed::Kind::address ? "i" : "ii") + std::to_string(list[i].block));
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < list.size() && list[j + 1].kind == Listed::Kind::data && list[j + 1].block == list[j].block + 1)
            ++j;
        items.push_back("b" + std::to_string(list[i].block) + (j > i ? "-" + std::to_string(list[j].block) : ""));
        i = j + 1;
    }
    return join(items, ",");
}

// What the walk meets, kept for the notation: each inode's list in the
// order its record names it, and the slots of each entry block.
class Recorder : public model::WalkEvents {
public:
    void claimed(const model::Claim &claim) override {
        // The double-indirect role is tested first, so its mark "ii" does not depend on what
        // is_address says of it. A role that is neither counts as data.
        const Listed::Kind kind = claim.role == model::Role::double_indirect ? Listed::Kind::double_indirect
                                  : model::is_address(claim.role)            ? Listed::Kind::address
                                                                             : Listed::Kind::data;
        lists[claim.inode].push_back({kind, claim.block});
    }
    void slot(const model::Entry &entry) override {
        std::vector<model::Entry> &slots = blocks[entry.block];
        // A block two directories share is read twice; its slots are written once.
        if (static_cast<int>(slots.size()) == entry.slot) slots.push_back(entry);
    }

    std::map<int, std::vector<Listed>> lists;
    // Ordered by block number, which gives the order of the slots clauses in the state.
    std::map<int, std::vector<model::Entry>> blocks;
};

// A null list is written "[?]", for an inode whose blocks the walk did not follow, while an empty
// one is written "[]". A type other than 'd' or 'f' becomes '?'.
std::string record_item(int id, const INode &record, const std::vector<Listed> *list) {
    const char type = record.file_type == 'd' || record.file_type == 'f' ? record.file_type : '?';
    return std::to_string(id) + ":" + type + "/" + written_size(record.file_size) + "/" +
           std::to_string(record.link_count) + "[" + (list ? written_list(*list) : "?") + "]";
}

Clause slots_clause(int block, const std::vector<model::Entry> &slots) {
    // Free slots at the end are dropped, those before a used one stay: a 1, free, b 2, free gives
    // "a 1, -, b 2". A block with no used slot keeps only its head.
    size_t end = slots.size();
    while (end > 0 && slots[end - 1].inode == kNone) --end;
    Clause clause{"b" + std::to_string(block) + ":", {}};
    for (size_t s = 0; s < end; ++s)
        clause.items.push_back(
            slots[s].inode == kNone ? "-" : written_name(slots[s].name) + " " + std::to_string(slots[s].inode));
    return clause;
}

// --- reading a state typed by hand

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trimmed(const std::string &text) {
    size_t first = 0, last = text.size();
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Splits text at each separator outside double quotes.
std::vector<std::string> split_outside_quotes(const std::string &text, char separator) {
    // Starts with one empty part, so a text without a separator gives one part, even when it is
    // empty, and "a,,b" gives three with an empty one in the middle.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes a backslash takes the next character with it, so that \" does not end the
        // quotes. Quotes and backslashes stay in the part, since names are compared as they are
        // written.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            parts.back() += c;
            parts.back() += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == separator && !quoted)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Runs of white space outside quotes as one space; none at either end.
std::string collapsed(const std::string &text) {
    std::string out;
    bool quoted = false, space = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!quoted && is_space(c)) {
            // Only noted here: the space is written when another character follows, and only if
            // something came before it, which leaves none at either end.
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
        if (quoted && c == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else if (c == '"') {
            quoted = !quoted;
        }
    }
    return out;
}

// White space dropped after a mark of `after` and before one of `before`.
std::string without_space_around(const std::string &text, const std::string &after, const std::string &before) {
    const std::string one = collapsed(text);
    std::string out;
    for (size_t i = 0; i < one.size(); ++i) {
        // With the marks used for records, "0 : d / 1K" becomes "0:d/1K": each space there stands
        // before or after a mark.
        if (one[i] == ' ' && ((!out.empty() && after.find(out.back()) != std::string::npos) ||
                              (i + 1 < one.size() && before.find(one[i + 1]) != std::string::npos)))
            continue;
        out += one[i];
    }
    return out;
}

bool starts_with_word(const std::string &text, const std::string &word) {
    // Only a letter after the word spoils the match, so "inodes0-2" is accepted and "inodesx" is
    // not.
    return text.compare(0, word.size(), word) == 0 &&
           (text.size() == word.size() || !std::isalpha(static_cast<unsigned char>(text[word.size()])));
}

// The length of "b<digits>" and spaces before a ':' at the start of text; 0 when there is none.
size_t slots_head_length(const std::string &text) {
    // For "b12 : a 1" the digits end at 3, the space is passed, and the ':' at 4 gives a length of
    // 5. Without a digit after the b the answer is 0.
    size_t i = 1;
    if (text.empty() || text[0] != 'b') return 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 1) return 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// Brings a typed clause to the head and items that state_of_image builds, so that the two can be
// compared item by item. The words "inodes" and "blocks" are tried first, then a slots head;
// anything else is taken for the records.
Clause parse_clause(const std::string &typed) {
    const std::string text = trimmed(typed);
    for (const char *word : {"inodes", "blocks"}) {
        if (!starts_with_word(text, word)) continue;
        Clause clause{word, {}};
        std::string rest;
        // No space means anything in these lists, so all go: "0 - 2, 5" gives the items "0-2" and
        // "5". Runs are not worked out, so "0,1,2" stays three items and differs from "0-2".
        for (char c : text.substr(std::string(word).size()))
            if (!is_space(c)) rest += c;
        if (!rest.empty()) clause.items = split_outside_quotes(rest, ',');
        return clause;
    }
    if (const size_t head = slots_head_length(text)) {
        Clause clause{without_space_around(text.substr(0, head), ":", ":"), {}};
        const std::string rest = trimmed(text.substr(head));
        // Splitting an empty text would give one empty item; with none, the clause matches that of
        // a block whose slots are all free.
        if (!rest.empty())
            for (const std::string &slot : split_outside_quotes(rest, ',')) clause.items.push_back(collapsed(slot));
        return clause;
    }
    Clause clause{"", {}};
    // The space between two records stays: it is what parts them.
    const std::string records = without_space_around(text, ":/[,-", ":/[],-");
    // The spaces left outside quotes part the records, as those around the marks are gone: "[b2 -
    // 3]" has already become "[b2-3]".
    if (!records.empty()) clause.items = split_outside_quotes(records, ' ');
    return clause;
}

// The clause in the words of a difference: "inodes", "b1", "the records".
std::string clause_name(const Clause &clause) {
    if (clause.head.empty()) return "the records";
    return clause.head.back() == ':' ? clause.head.substr(0, clause.head.size() - 1) : clause.head;
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace

// Expects rising ids: 0, 1, 2, 5 give "0-2" and "5". No ids at all give "-", so the list is never
// empty.
std::vector<std::string> id_runs(const std::vector<int> &ids) {
    std::vector<std::string> items;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        items.push_back(std::to_string(ids[i]) + (j > i ? "-" + std::to_string(ids[j]) : ""));
        i = j + 1;
    }
    if (items.empty()) items.push_back("-");
    return items;
}

std::string id_list(const std::vector<int> &ids) { return join(id_runs(ids), ","); }

std::string written_name(const std::string &name) {
    if (!needs_quotes(name)) return name;
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < ' ' || c == 0x7f) {
            out += "\\x";
            // Two digits, high half first: a line feed, byte 10, is written \x0a.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string written_size(int32_t bytes) {
    // 2048 bytes give "2K" and 1500 give "1500B"; 0 is a multiple too and gives "0K".
    return bytes % kBlockSize == 0 ? std::to_string(bytes / kBlockSize) + "K" : std::to_string(bytes) + "B";
}

std::string Clause::text() const {
    if (head.empty()) return join(items, " ");
    // With no items the head stands alone, without a space after it.
    if (head.back() == ':') return items.empty() ? head : head + " " + join(items, ", ");
    return head + " " + join(items, ",");
}

std::string State::text() const {
    std::vector<std::string> parts;
    for (const Clause &clause : clauses) parts.push_back(clause.text());
    return join(parts, " | ");
}

// Needs the bytes of a whole image, as it reads records at their offsets without a check of its
// own; read_image_file refuses any other size. The order in which clauses are added is part of the
// notation, because first_difference compares them by position.
State state_of_image(const std::string &bytes) {
    model::BytesSource source(bytes);
    model::Walk walk(source, model::kCheckerRules);
    Recorder recorder;
    // Fills the recorder, so it must come before the loops that read its lists and blocks.
    walk.run(recorder);
    const auto *image = reinterpret_cast<const unsigned char *>(bytes.data());

    State state;
    state.clauses.push_back({"inodes", id_runs(set_bits(walk.inode_bits(), kInodeCount))});
    state.clauses.push_back({"blocks", id_runs(set_bits(walk.block_bits(), kBlockBitmapSize * 8))});
    Clause records{"", {}};
    for (int id = 0; id < kInodeCount; ++id) {
        if (walk.reached(id)) {
            // An inode that was reached but claimed no block is not in the map; it gets the empty
            // list and so "[]", not the "[?]" of an unknown one.
            const auto list = recorder.lists.find(id);
            static const std::vector<Listed> none;
            records.items.push_back(
                record_item(id, walk.record(id), list == recorder.lists.end() ? &none : &list->second));
        } else if (walk.allocated(id)) {
            // Set in the bitmap but not reached by the walk: the record is decoded straight from
            // the image, and its blocks are left as unknown.
            INode record;
            record.decode(image + inode_offset(id));
            records.items.push_back(record_item(id, record, nullptr));
        }
    }
    if (records.items.empty()) records.items.push_back("-");
    state.clauses.push_back(records);
    for (const auto &block : recorder.blocks) state.clauses.push_back(slots_clause(block.first, block.second));
    return state;
}

bool read_image_file(const std::string &path, std::string &bytes, std::string &error) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe with no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    image_lock::hold_read(fd);  // a command of a simfs on it ends first
    model::ImageRead read = model::read_image(fd, path);
    ::close(fd);
    // The size is judged only when the reading itself went well, so that an earlier error is not
    // overwritten.
    if (read.error.empty() && read.file_size != kImageSize)
        read.error = path + ": " + std::to_string(read.file_size) + " bytes, not " + std::to_string(kImageSize) +
                     ": not a simfs image";
    // Set on success too, to an empty text, which is what the return value goes by. bytes is
    // replaced in either case and is of use only after true.
    error = read.error;
    bytes = std::move(read.bytes);
    return error.empty();
}

State parse_state(const std::string &text) {
    State state;
    // An empty text gives one clause without head or items, not a state without clauses.
    for (const std::string &clause : split_outside_quotes(text, '|')) state.clauses.push_back(parse_clause(clause));
    return state;
}

std::string first_difference(const State &yours, const State &expected) {
    const std::vector<Clause> &a = yours.clauses, &b = expected.clauses;
    // The loop runs while either state has clauses left, so the two tests below catch the one that
    // is shorter.
    for (size_t c = 0; c < a.size() || c < b.size(); ++c) {
        if (c == a.size()) return "yours ends where the exercise has " + quoted(b[c].text());
        if (c == b.size()) return "yours goes on with " + quoted(a[c].text()) + " where the exercise ends";
        if (a[c] == b[c]) continue;
        // With different heads the items have nothing in common to compare, so both clauses are
        // quoted whole.
        if (a[c].head != b[c].head)
            return "yours has " + quoted(a[c].text()) + " where the exercise has " + quoted(b[c].text());
        const std::string in = "in " + clause_name(b[c]) + ", ";
        const std::vector<std::string> &x = a[c].items, &y = b[c].items;
        // Needs no end condition: the clauses differ though their heads are equal, so an item
        // differs or one list ends first. For "0-2" against "0-2,5", i = 1 is the end of yours,
        // and the answer is "in inodes, yours ends where the exercise has '5'".
        for (size_t i = 0;; ++i) {
            if (i == x.size()) return in + "yours ends where the exercise has " + quoted(y[i]);
            if (i == y.size()) return in + "yours goes on with " + quoted(x[i]) + " where the exercise ends";
            if (x[i] != y[i]) return in + "yours has " + quoted(x[i]) + " where the exercise has " + quoted(y[i]);
        }
    }
    return "";
}

}  // namespace lab

}  // namespace simfs
