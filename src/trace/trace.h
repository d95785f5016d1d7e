// simfs_trace: an optional running commentary on every internal step.
//
// Every trace point names one step of the table in steps.h and gives its
// values: TRACE_STEP(Step::block_taken, b). With the trace off and no
// listener, that costs one test and builds nothing.
//
// Printed, each step is one message of one spdlog logger at debug level,
// with one sink on std::cout, so that the redirection of standard output
// during "erase" swallows the trace as well. The message is the step's tag and
// text with the values put in, in the original words or in English
// (SIMFS_TRACE=en). Values are turned into text by stream insertion, as they
// print anywhere else; the text is never a format string: names a user types
// may hold "{}".
//
// A listener (a recorder of what a command does) hears every step in both
// languages, whether the trace prints or not. While one listens the engine
// narrates exactly as with the trace on.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "trace/steps.h"

namespace simfs {

// Containers print as "[a, b, c]". Declared before the trace's templates,
// which print the values of every step.
template <typename T>
std::ostream &operator<<(std::ostream &os, const std::vector<T> &items) {
    os << "[";
    for (size_t i = 0; i < items.size(); ++i) os << (i ? ", " : "") << items[i];
    return os << "]";
}

namespace trace {

// SIMFS_TRACE=en in the environment: English; else the original words.
Language language_of_environment();

// Prints the trace from now on, in the given language.
void enable(Language language = language_of_environment());
void disable();

// True when a trace point must build its step: the trace prints or a
// listener listens, and no Mute holds.
extern bool active;
inline bool on() { return active; }

class Listener {
public:
    virtual ~Listener() = default;
    // One step, in the order the trace prints them: the text the trace
    // prints (tag first, line breaks included) and the same in English.
    virtual void told(Step step, const std::string &original, const std::string &english) = 0;
};

// Attaches the one listener; nullptr detaches it.
void listen(Listener *listener);
extern Listener *attached;
// A listener listens and no Mute holds: the notices are built for it.
inline bool listening() { return active && attached != nullptr; }

// Silences the trace, and the listener, for the lifetime of the guard. Used
// by the checks that a command makes before it changes anything, which read
// the volume through the same routines as the command itself but must not
// add steps to the trace.
class Mute {
public:
    Mute();
    ~Mute();
    Mute(const Mute &) = delete;
    Mute &operator=(const Mute &) = delete;

private:
    bool was_on_;
};

// A value's English form: what it prints, unless its type has an English form
// of its own (a directory entry's display, found by argument-dependent lookup).
template <typename T>
void write_english(std::ostream &os, const T &value) {
    os << value;
}
template <typename T>
void write_english(std::ostream &os, const std::vector<T> &items) {
    os << "[";
    for (size_t i = 0; i < items.size(); ++i) {
        os << (i ? ", " : "");
        write_english(os, items[i]);
    }
    os << "]";
}

// --- What the trace points call; see TRACE_STEP.

// Which texts of a value the step needs now.
bool wants_original();
bool wants_english();

// A step whose values are in hand as text, in each language wanted.
void tell(Step step, const std::string *originals, const std::string *englishes, size_t count);

// A value as text in one language. Numbers and strings print alike in
// both, and as a stream would print them.
inline std::string text_in(Language, const std::string &value) { return value; }
inline std::string text_in(Language, short value) { return std::to_string(value); }
inline std::string text_in(Language, int value) { return std::to_string(value); }
inline std::string text_in(Language, unsigned short value) { return std::to_string(value); }
inline std::string text_in(Language, unsigned long value) { return std::to_string(value); }
template <typename T>
std::string text_in(Language language, const T &value) {
    std::ostringstream text;
    if (language == Language::english)
        write_english(text, value);
    else
        text << value;
    return text.str();
}

template <typename... Values>
void narrate(Step step, const Values &...values) {
    constexpr size_t n = sizeof...(Values);
    std::string originals[n ? n : 1], englishes[n ? n : 1];
    size_t i = 0;
    auto put = [&](const auto &value) {
        if (wants_original()) originals[i] = text_in(Language::original, value);
        if (wants_english()) englishes[i] = text_in(Language::english, value);
        ++i;
    };
    (put(values), ...);
    (void)put;
    tell(step, originals, englishes, n);
}

// The text of a step in one language, tag first: for the notices, which the
// shell prints itself.
std::string text_of(Step step, Language language, const std::string *values, size_t count);
template <typename... Values>
std::string words_of(Step step, Language language, const Values &...values) {
    const std::string texts[] = {text_in(language, values)..., std::string()};
    return text_of(step, language, texts, sizeof...(Values));
}

// Items one after another, each followed by a space: "5 6 7 ".
template <typename T>
std::string each_followed_by_space(const std::vector<T> &items) {
    std::ostringstream text;
    for (const T &item : items) text << item << " ";
    return text.str();
}

// The count of values of a trace point, in an unevaluated context.
template <typename... Values>
char (&values_given(Step, const Values &...))[sizeof...(Values) + 1];

}  // namespace trace

#define TRACE_FIRST_(first, ...) first
#define TRACE_CHECKED_(...)                                                                    \
    static_assert(::simfs::trace::value_count(::simfs::trace::TRACE_FIRST_(__VA_ARGS__, 0)) == \
                      sizeof(::simfs::trace::values_given(::simfs::trace::__VA_ARGS__)) - 1,   \
                  "a trace point gives one value for each name of its step's text")

// A trace point: TRACE_STEP(Step::block_taken, b). One test when nobody
// listens and the trace is off; the values are not even evaluated then.
#define TRACE_STEP(...)                                                                 \
    do {                                                                                \
        TRACE_CHECKED_(__VA_ARGS__);                                                    \
        if (::simfs::trace::on()) ::simfs::trace::narrate(::simfs::trace::__VA_ARGS__); \
    } while (0)

// A notice that the shell prints itself (shell/words.cpp): only a listener
// hears it from here.
#define TRACE_NOTICE(...)                                                                      \
    do {                                                                                       \
        TRACE_CHECKED_(__VA_ARGS__);                                                           \
        if (::simfs::trace::listening()) ::simfs::trace::narrate(::simfs::trace::__VA_ARGS__); \
    } while (0)

}  // namespace simfs
