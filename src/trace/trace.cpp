// simfs_trace: the spdlog set-up and the formatter that writes the bare message.
#include "trace/trace.h"

#include <iostream>
#include <memory>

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

namespace trace {
namespace {

std::shared_ptr<spdlog::logger> &logger() {
    static std::shared_ptr<spdlog::logger> instance;
    return instance;
}

}  // namespace

bool active = false;

void enable() {
    if (logger()) return;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
    sink->set_formatter(std::make_unique<spdlog::PlainFomatter>());
    auto instance = std::make_shared<spdlog::logger>("simfs", std::move(sink));
    instance->set_level(spdlog::level::debug);
    instance->flush_on(spdlog::level::debug);
    logger() = std::move(instance);
    active = true;
}

void emit(const std::string &text) {
    logger()->log(spdlog::level::debug, spdlog::string_view_t(text.data(), text.size()));
}

Mute::Mute() : was_on_(active) { active = false; }

Mute::~Mute() { active = was_on_; }

}  // namespace trace
