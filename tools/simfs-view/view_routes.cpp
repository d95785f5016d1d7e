// simfs_view: the view's routes: the page's files and the JSON API. Every GET /api/
// route answers for the state now, or with ?at=G for the state after change
// G while it is kept.
#include <httplib.h>

#include <cstdlib>
#include <regex>

#include "http_connections.h"
#include "change_detail.h"
#include "story_steps.h"
#include "model/path_walk.h"
#include "page_assets.h"
#include "view_delta.h"
#include "view_server.h"

namespace simfs {

namespace view {

namespace {

const char kJson[] = "application/json; charset=utf-8";

// How long /api/wait holds a request: well within the time an answer may take.
constexpr auto kLongestWait = std::chrono::seconds(4);

void send_json(httplib::Response &res, const std::string &text) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, kJson);
}

void send_error(httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    send_json(res, json_text({{"error", message}}));
}

// A decimal id in [0, limit) of an "inode" or a "block"; otherwise the
// error is sent and -1 returned.
int parse_id(const std::string &text, int limit, const std::string &noun, httplib::Response &res) {
    static const std::regex decimal("-?[0-9]{1,9}");
    if (!std::regex_match(text, decimal)) {
        send_error(res, 400, "not " + std::string(noun[0] == 'i' ? "an " : "a ") + noun + " id: '" + text + "'");
        return -1;
    }
    const long id = std::strtol(text.c_str(), nullptr, 10);
    if (id < 0 || id >= limit) {
        send_error(res, 404,
                   "no " + noun + " " + text + ": " + noun + " ids run from 0 to " + std::to_string(limit - 1));
        return -1;
    }
    return static_cast<int>(id);
}

// The number in parameter `name`; false, with the error sent, when it is
// given and is not one ("at must be a generation number, not 'x'").
bool parse_number(const httplib::Request &req, const char *name, const char *what, uint64_t &n,
                  httplib::Response &res) {
    if (!req.has_param(name)) return true;
    const std::string text = req.get_param_value(name);
    static const std::regex number("[0-9]{1,18}");
    if (!std::regex_match(text, number)) {
        send_error(res, 400, std::string(name) + " must be " + what + ", not '" + text + "'");
        return false;
    }
    n = std::stoull(text);
    return true;
}

bool parse_generation(const httplib::Request &req, const char *name, uint64_t &g, httplib::Response &res) {
    return parse_number(req, name, "a generation number", g, res);
}

// "127.0.0.1", "localhost" or "[::1]", with or without a port.
bool local_host(const std::string &host) {
    static const std::regex local(R"((127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?)", std::regex::icase);
    return std::regex_match(host, local);
}

std::string walked_type(char type) { return type == 'f' || type == 'd' ? std::string(1, type) : ""; }

json walk_json(const model::VolumeModel &m, const model::PathWalk &walk) {
    json steps = json::array();
    for (const model::PathStep &s : walk.steps) {
        json step = {{"dir", s.dir}, {"name", s.name}, {"stored", s.stored}, {"scanned", s.scanned}};
        step["block"] = s.block >= 0 ? json(s.block) : json(nullptr);
        step["slot"] = s.slot >= 0 ? json(s.slot) : json(nullptr);
        step["inode"] = s.block >= 0 ? json(s.inode) : json(nullptr);
        if (s.block >= 0 && layout::valid_inode_id(s.inode))
            step["type"] = walked_type(m.inode(s.inode).record.file_type);
        steps.push_back(std::move(step));
    }
    json doc = {{"path", walk.path}, {"absolute", walk.absolute}, {"steps", steps}};
    doc["inode"] = walk.inode >= 0 ? json(walk.inode) : json(nullptr);
    doc["error"] = walk.error.empty() ? json(nullptr) : json(walk.error);
    if (!walk.note.empty()) doc["note"] = walk.note;
    return doc;
}

}  // namespace

std::string ViewServer::summary_text(const State &s) {
    std::string status;
    uint64_t latest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status = sight_.status;
        latest = state_->generation;
    }
    json doc = summary_json(*s.model, s.generation);
    doc["status"] = status;
    doc["image"] = path_;
    doc["latest"] = latest;
    doc["image_generation"] = s.image_generation;
    doc["clean"] = (status != "missing" || s.generation != latest) && clean(*s.model, s.report);
    return json_text(doc);
}

void ViewServer::routes() {
    httplib::Server &http = *http_;
    // Small answers go out at once, not after the peer's delayed ACK.
    http.set_tcp_nodelay(true);
    // Only pages of this server may ask: a request naming another host is a
    // page elsewhere that had its name resolved to 127.0.0.1 (DNS rebinding).
    http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (local_host(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, 403, "this server answers requests for 127.0.0.1 and localhost only");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page_file("index.html"), page_type("index.html"));
    });
    http.Get(R"(/([a-z_]+\.(?:css|js|md)))", [](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        const std::string text = page_file(name);
        if (text.empty()) return send_error(res, 404, "no such page: '" + req.path + "'");
        res.set_content(text, page_type(name));
    });
    data_routes();
    change_routes();
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, res.status, res.status == 404 ? "no such page: '" + req.path + "'" : "request refused");
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr error) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            what += std::string(": ") + e.what();
        } catch (...) {}
        send_error(res, 500, what);
    });
}

// The state a request asks for with ?at=G, or the state now; null, with the
// error sent, when G is not a number or its state is not kept.
std::shared_ptr<const State> ViewServer::asked_state(const httplib::Request &req, httplib::Response &res) {
    uint64_t g = 0;
    if (!parse_generation(req, "at", g, res)) return nullptr;
    if (!req.has_param("at")) return state();
    std::shared_ptr<const State> s = state_at(g);
    if (s) return s;
    uint64_t now, oldest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = state_->generation;
        oldest = history_.oldest_state(now);
    }
    const std::string kept =
        "the states kept are those of generations " + std::to_string(oldest) + " to " + std::to_string(now);
    send_error(res, 404,
               (g > now ? "there is no generation " + std::to_string(g) + " yet: "
                        : "generation " + std::to_string(g) + " is no longer kept: ") +
                   kept);
    return nullptr;
}

void ViewServer::data_routes() {
    httplib::Server &http = *http_;
    // The large documents are sent from the state itself, not copied per
    // request: the answer holds the state until it has been sent.
    auto document_of = [this](State::Document which) {
        return [this, which](const httplib::Request &req, httplib::Response &res) {
            std::shared_ptr<const State> shown = asked_state(req, res);
            if (!shown) return;
            const std::string &text = shown->document(which);
            res.set_header("Cache-Control", "no-store");
            res.set_content_provider(text.size(), kJson,
                                     [shown, &text](size_t offset, size_t length, httplib::DataSink &sink) {
                                         return sink.write(text.data() + offset, length);
                                     });
        };
    };
    http.Get("/api/summary", [this](const httplib::Request &req, httplib::Response &res) {
        if (const auto s = asked_state(req, res)) send_json(res, summary_text(*s));
    });
    // The summary once the generation is past `since`, or after a few
    // seconds if it does not move: a page learns of a change as it is
    // published, without asking again and again.
    http.Get("/api/wait", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t since = 0;
        if (!parse_generation(req, "since", since, res)) return;
        std::shared_ptr<const State> now;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            published_.wait_for(lock, kLongestWait,
                                [&] { return stopping_ || (state_ && state_->generation > since); });
            now = state_;
        }
        send_json(res, summary_text(*now));
    });
    http.Get("/api/blocks", document_of(State::Document::blocks));
    http.Get("/api/inodes", document_of(State::Document::inodes));
    http.Get("/api/tree", document_of(State::Document::tree));
    http.Get("/api/findings", document_of(State::Document::findings));
    http.Get("/api/bitmaps", document_of(State::Document::bitmaps));
    http.Get(R"(/api/inode/([^/]*))", [this](const httplib::Request &req, httplib::Response &res) {
        const int id = parse_id(req.matches[1], layout::kInodeCount, "inode", res);
        if (id < 0) return;
        if (const auto s = asked_state(req, res)) send_json(res, json_text(inode_json(*s->model, id)));
    });
    http.Get(R"(/api/block/([^/]*))", [this](const httplib::Request &req, httplib::Response &res) {
        const int id = parse_id(req.matches[1], layout::kDataBlocks, "block", res);
        if (id < 0) return;
        if (const auto s = asked_state(req, res)) send_json(res, json_text(block_json(*s->model, id)));
    });
    http.Get("/api/path", [this](const httplib::Request &req, httplib::Response &res) {
        if (!req.has_param("p")) return send_error(res, 400, "give the path as ?p=/a/b");
        const std::string path = req.get_param_value("p");
        if (path.empty() || path[0] != '/') return send_error(res, 400, "not an absolute path: '" + path + "'");
        const auto s = asked_state(req, res);
        if (!s) return;
        const int id = s->model->lookup(path);
        if (id < 0) return send_error(res, 404, "no such file or directory: '" + path + "'");
        send_json(res, json_text(inode_json(*s->model, id)));
    });
    http.Get("/api/walk", [this](const httplib::Request &req, httplib::Response &res) {
        if (!req.has_param("p"))
            return send_error(res, 400, "give the path as ?p=a/b, and the working directory as &cwd=/dir");
        const std::string cwd = req.has_param("cwd") ? req.get_param_value("cwd") : "/";
        if (cwd.empty() || cwd[0] != '/')
            return send_error(res, 400, "the working directory is absolute: not '" + cwd + "'");
        const auto s = asked_state(req, res);
        if (!s) return;
        send_json(res, json_text(walk_json(*s->model, model::walk_path(*s->model, req.get_param_value("p"), cwd))));
    });
}

void ViewServer::change_routes() {
    httplib::Server &http = *http_;
    http.Get("/api/changes", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t since = 0, until = UINT64_MAX;
        if (!parse_generation(req, "since", since, res) || !parse_generation(req, "at", until, res)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        send_json(res, history_.text_since(since, state_->generation, until));
    });
    // What changed from generation G to now, for a page that shows G and
    // follows: the new changes of the history, the summary, and the entries
    // of the documents that differ; "whole": true when the page is to load
    // the documents whole instead (G is no longer kept, or the volume is
    // damaged where it changed). With &wait=1, once the generation is past
    // G, or after a few seconds as /api/wait.
    http.Get("/api/delta", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t since = 0;
        if (!req.has_param("since")) return send_error(res, 400, "give the generation on show as ?since=G");
        if (!parse_generation(req, "since", since, res)) return;
        const bool wait = req.has_param("wait") && req.get_param_value("wait") == "1";
        page_follows();
        std::shared_ptr<const State> after;
        std::vector<int> pieces;
        std::string changes;
        bool kept;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wait)
                published_.wait_for(lock, kLongestWait,
                                    [&] { return stopping_ || (state_ && state_->generation > since); });
            after = state_;
            kept = history_.pieces_changed(since, after->generation, pieces);
            changes = history_.text_since(since, after->generation);
        }
        const auto before = kept ? state_at(since) : nullptr;
        JsonWriter out;
        out.begin_object().member("since", since).member("generation", after->generation);
        out.key("summary").raw(summary_text(*after)).key("history").raw(changes);
        const bool whole = !before || before->file_size != after->file_size ||
                           !write_delta(out, *before->model, *after->model, pieces, after->report);
        send_json(res, out.member("whole", whole).end_object().take());
    });
    // The before and after of change G: the states of generations G - 1 and G.
    http.Get("/api/diff", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t g = 0;
        if (!req.has_param("g")) return send_error(res, 400, "give the change as ?g=G");
        if (!parse_generation(req, "g", g, res)) return;
        std::string change;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change = history_.change_text(g);
        }
        const auto after = change.empty() ? nullptr : state_at(g);
        const auto before = after ? state_at(g - 1) : nullptr;
        if (!before)
            return send_error(res, 404, "the states before and after change " + std::to_string(g) + " are not kept");
        json doc = change_detail_json(*before->model, *after->model);
        doc["generation"] = g;
        doc["change"] = json::parse(change);
        send_json(res, json_text(doc));
    });
    // The steps of change G; with &most=N, only the first N of them (a
    // lookup in a large directory tells thousands), and always their count.
    http.Get("/api/steps", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t g = 0, at = 0, most = UINT64_MAX;
        if (!req.has_param("g")) return send_error(res, 400, "give the change as ?g=G");
        if (!parse_generation(req, "g", g, res) || !parse_generation(req, "at", at, res) ||
            !parse_number(req, "most", "a number of steps", most, res))
            return;
        std::string why;
        const std::shared_ptr<const std::string> text = steps_of(g, static_cast<size_t>(most), why);
        if (!text) return send_error(res, 404, why);
        res.set_header("Cache-Control", "no-store");
        res.set_content_provider(text->size(), kJson, [text](size_t offset, size_t length, httplib::DataSink &sink) {
            return sink.write(text->data() + offset, length);
        });
    });
}

std::shared_ptr<const std::string> ViewServer::steps_of(uint64_t g, size_t most, std::string &why) {
    std::lock_guard<std::mutex> one_at_a_time(steps_mutex_);
    if (steps_text_ && steps_generation_ == g && steps_most_ == most) return steps_text_;
    std::string bytes;
    {
        std::lock_guard<std::mutex> packed(packing_mutex_);  // a story just told is kept once packed
        std::lock_guard<std::mutex> lock(mutex_);
        bytes = history_.story_of(g);
    }
    bytes = unpacked_story(bytes);
    story::Story told;
    if (bytes.empty() || !story::decode(bytes, told, why)) {
        why = "no steps are kept for change " + std::to_string(g) +
              ": it is not kept, or no writer told the command that made it";
        return nullptr;
    }
    const auto after = state_at(g);
    const auto before = after ? state_at(g - 1) : nullptr;
    if (!after) {
        why = "change " + std::to_string(g) + " is no longer kept";
        return nullptr;
    }
    // Without the state before, what a freed block was is taken from the state after.
    steps_text_ = std::make_shared<const std::string>(
        steps_text(g, told, before ? *before->model : *after->model, *after->model, most));
    steps_generation_ = g;
    steps_most_ = most;
    return steps_text_;
}

}  // namespace view

}  // namespace simfs
