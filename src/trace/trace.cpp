// simfs_trace: the spdlog set-up and the formatter that writes the bare
// message, and the steps put into words.
#include "trace/trace.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace spdlog {

// Writes the message text and nothing else.
class PlainFomatter final : public formatter {
public:
    void format(const details::log_msg &msg, memory_buf_t &dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    }
    std::unique_ptr<formatter> clone() const override { return std::make_unique<PlainFomatter>(); }
};

}  // namespace spdlog

namespace simfs {

namespace trace {
namespace {

std::shared_ptr<spdlog::logger> &logger() {
    static std::shared_ptr<spdlog::logger> instance;
    return instance;
}

bool printing = false;
Language printed_language = Language::original;

void update_active() { active = printing || attached != nullptr; }

void emit(const std::string &text) {
    logger()->log(spdlog::level::debug, spdlog::string_view_t(text.data(), text.size()));
}

// The index among the values of the placeholder at text[at]: its place in
// the order in which the original text first names each.
size_t value_index(const char *original, const char *text, size_t at) {
    const size_t n = table::name_length(text, at);
    size_t index = 0;
    for (size_t i = 0; original[i] != '\0'; ++i) {
        if (original[i] != '{' || table::seen_before(original, i)) continue;
        if (table::name_length(original, i) == n && std::strncmp(original + i + 1, text + at + 1, n) == 0) return index;
        ++index;
    }
    return index;
}

// A text cut at its placeholders, once: each piece of literal text followed
// by the index of the value that comes after it (none after the last).
struct Piece {
    std::string literal;
    size_t value;
};
constexpr size_t kNoValue = static_cast<size_t>(-1);

std::vector<Piece> pieces_of(const StepRow &row, const char *text) {
    std::vector<Piece> pieces{{row.tag, kNoValue}};
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] != '{') {
            pieces.back().literal += text[i];
            continue;
        }
        pieces.back().value = value_index(row.original, text, i);
        pieces.push_back({"", kNoValue});
        i += table::name_length(text, i) + 1;
    }
    return pieces;
}

const std::vector<Piece> &pieces(Step step, Language language) {
    static const std::vector<std::vector<Piece>> cut = [] {
        std::vector<std::vector<Piece>> all;
        for (const StepRow &row : kSteps) {
            all.push_back(pieces_of(row, row.original));
            all.push_back(pieces_of(row, row.english));
        }
        return all;
    }();
    return cut[2 * static_cast<size_t>(step) + (language == Language::english ? 1 : 0)];
}

// The tag, then the text with each placeholder replaced by its value.
std::string put_together(Step step, Language language, const std::string *values, size_t count) {
    std::string out;
    for (const Piece &piece : pieces(step, language)) {
        out += piece.literal;
        if (piece.value < count) out += values[piece.value];
    }
    return out;
}

}  // namespace

bool active = false;
Listener *attached = nullptr;

Language language_of_environment() {
    const char *set = std::getenv("SIMFS_TRACE");
    return set != nullptr && std::strcmp(set, "en") == 0 ? Language::english : Language::original;
}

void enable(Language language) {
    if (!logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
        sink->set_formatter(std::make_unique<spdlog::PlainFomatter>());
        auto instance = std::make_shared<spdlog::logger>("simfs", std::move(sink));
        instance->set_level(spdlog::level::debug);
        instance->flush_on(spdlog::level::debug);
        logger() = std::move(instance);
    }
    printing = true;
    printed_language = language;
    update_active();
}

void disable() {
    printing = false;
    update_active();
}

void listen(Listener *listener) {
    attached = listener;
    update_active();
}

bool wants_original() { return attached != nullptr || (printing && printed_language == Language::original); }
bool wants_english() { return attached != nullptr || (printing && printed_language == Language::english); }

void tell(Step step, const std::string *originals, const std::string *englishes, size_t count) {
    const StepRow &row = row_of(step);
    const std::string original = wants_original() ? put_together(step, Language::original, originals, count) : "";
    const std::string english = wants_english() ? put_together(step, Language::english, englishes, count) : "";
    if (printing && row.kind == Kind::trace) emit(printed_language == Language::english ? english : original);
    if (attached != nullptr) attached->told(step, original, english);
}

std::string text_of(Step step, Language language, const std::string *values, size_t count) {
    return put_together(step, language, values, count);
}

Mute::Mute() : was_on_(active) { active = false; }

Mute::~Mute() { active = was_on_; }

}  // namespace trace

}  // namespace simfs
