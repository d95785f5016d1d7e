// simfs_view: a JSON text written straight into a string, for the large documents of the
// view (the map, the inode table, the tree, the steps of a command): a
// document of tens of thousands of values is written in a few milliseconds,
// where building it as a tree of values first takes ten times as long.
//
// Commas are put in by the writer. Strings are bytes, not always UTF-8 (a
// name is what the image holds): a byte that does not belong to a UTF-8
// sequence is written as U+FFFD, as json_text() does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simfs {

namespace view {

class JsonWriter {
public:
    JsonWriter &begin_object();
    JsonWriter &end_object();
    JsonWriter &begin_array();
    JsonWriter &end_array();
    // The name of the next member of an object.
    JsonWriter &key(const char *name);

    JsonWriter &value(const std::string &text);
    JsonWriter &value(const char *text) { return value(std::string(text)); }
    JsonWriter &value(int64_t number);
    JsonWriter &value(int number) { return value(static_cast<int64_t>(number)); }
    JsonWriter &value(uint64_t number);
    JsonWriter &value(bool yes);
    JsonWriter &null();
    // A JSON text already made, written as one value.
    JsonWriter &raw(const std::string &json);

    template <typename T>
    JsonWriter &member(const char *name, const T &v) {
        key(name);
        return value(v);
    }
    template <typename Ints>
    JsonWriter &numbers(const Ints &list) {
        begin_array();
        for (const auto &n : list) value(static_cast<int64_t>(n));
        return end_array();
    }

    std::string take() { return std::move(out_); }
    const std::string &text() const { return out_; }

private:
    void comma();

    std::string out_;
    std::vector<bool> first_;  // per open object or array: nothing written in it yet
    bool after_key_ = false;
};

// Text escaped as a JSON string, with its quotes.
void append_json_string(std::string &out, const std::string &text);

}  // namespace view

}  // namespace simfs
