// simfs_view: the view's JSON writer: see json_writer.h.
#include "json_writer.h"

namespace simfs {

namespace view {

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when the byte there
// begins none (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_length(const std::string &text, size_t i) {
    // The cast matters: where char is signed, a byte from 0x80 up would be negative and fail each
    // range test below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t n;
    unsigned char low = 0x80, high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms. 0x80 to 0xbf only
    // continue a sequence, so they fall through to 0.
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // These limits narrow the second byte alone: 0xe0 0x80 to 0x9f would spell a value below
        // U+0800, and 0xed 0xa0 to 0xbf a surrogate.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else
        return 0;
    // Must come before the reads below: a sequence cut off by the end of the text counts as none.
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    return n;
}

}  // namespace

void append_json_string(std::string &out, const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD
            // Moves on by one byte only, so what follows is judged afresh: 0xe2 0x82 'A' becomes
            // two U+FFFD and then A.
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    out += '"';
}

// Runs before each key and value. For {"a":1,"b":2}, key a finds first_ true and writes no comma,
// 1 only clears after_key_, and key b finds first_ false and writes one.
void JsonWriter::comma() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

JsonWriter &JsonWriter::begin_object() {
    // Must precede the push, so that the comma is settled in the enclosing object or array and not
    // in the new one.
    comma();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::end_object() {
    out_ += '}';
    // Needs an open object, as pop_back() on an empty vector is undefined. The parent's flag was
    // cleared on opening, so its next member gets a comma.
    first_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::begin_array() {
    comma();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

JsonWriter &JsonWriter::key(const char *name) {
    comma();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(const std::string &text) {
    comma();
    append_json_string(out_, text);
    return *this;
}

JsonWriter &JsonWriter::value(int64_t number) {
    comma();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::value(uint64_t number) {
    comma();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::value(bool yes) {
    comma();
    out_ += yes ? "true" : "false";
    return *this;
}

JsonWriter &JsonWriter::null() {
    comma();
    out_ += "null";
    return *this;
}

JsonWriter &JsonWriter::raw(const std::string &json) {
    comma();
    // Goes in unescaped and unchecked, so json must be one complete value or the whole document
    // breaks.
    out_ += json;
    return *this;
}

}  // namespace view

}  // namespace simfs
