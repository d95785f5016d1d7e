// simfs_trace: an optional running commentary on every internal step.
//
// One spdlog logger at debug level with one sink on std::cout, so that the
// redirection of standard output during "erase" swallows the trace as well.
// Messages are built by stream insertion and handed to the logger as plain
// text, never as a format string: names a user types may hold "{}".
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace trace {

// Switches the trace on for the rest of the run. Called once, at start.
void enable();

// True when a trace point must build and write its message.
extern bool active;
inline bool on() { return active; }

// Writes one message exactly as given: no time, level or line break added.
void emit(const std::string &text);

// Silences the trace for the lifetime of the guard. Used by the checks that a
// command makes before it changes anything, which read the volume through the
// same routines as the command itself but must not add lines to the trace.
class Mute {
public:
    Mute();
    ~Mute();
    Mute(const Mute &) = delete;
    Mute &operator=(const Mute &) = delete;

private:
    bool was_on_;
};

}  // namespace trace

// Containers print as "[a, b, c]".
template <typename T>
std::ostream &operator<<(std::ostream &os, const std::vector<T> &items) {
    os << "[";
    for (size_t i = 0; i < items.size(); ++i) os << (i ? ", " : "") << items[i];
    return os << "]";
}

// A trace point: one test when the trace is off, nothing built.
#define TRACE(pieces)                                   \
    do {                                                \
        if (::trace::on()) {                            \
            std::ostringstream trace_message_;          \
            trace_message_ << pieces;                   \
            ::trace::emit(trace_message_.str());        \
        }                                               \
    } while (0)
