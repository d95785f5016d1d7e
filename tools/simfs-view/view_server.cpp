// The view's HTTP server: routes, the published state and the snapshot.
#include "view_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <regex>

#include "http_connections.h"
#include "image_watch.h"
#include "page_files.h"
#include "panel_files.h"

namespace view {

namespace {

const char kJson[] = "application/json; charset=utf-8";

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Why 127.0.0.1:port cannot be bound, asked of the host with a socket set up
// as the server's: the library keeps no errno of its own failure. 0 when the
// port can be bound now.
int bind_error_now(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = ::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(sock);
    return error;
}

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
        send_error(res, 404, "no " + noun + " " + text + ": " + noun + " ids run from 0 to " + std::to_string(limit - 1));
        return -1;
    }
    return static_cast<int>(id);
}

// "127.0.0.1", "localhost" or "[::1]", with or without a port.
bool local_host(const std::string &host) {
    static const std::regex local(R"((127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?)", std::regex::icase);
    return std::regex_match(host, local);
}

// Why a look found no image: the file is not there yet (a shell makes it
// at its first start), or it cannot be opened.
std::string absence_words(const std::string &path, const Look &look) {
    if (look.open_error == ENOENT) return path + " does not exist yet; it is shown once a shell makes it";
    return look.image.error + "; it is shown once it can be opened";
}

std::string page_with(const std::string &data_script) {
    std::string html = without_live_parts(page::index_html);
    auto put = [&html](const std::string &mark, const std::string &text) {
        const size_t at = html.find(mark);
        if (at != std::string::npos) html.replace(at, mark.size(), text);
    };
    put("<link rel=\"stylesheet\" href=\"style.css\">", "<style>\n" + std::string(page::style_css) + "</style>");
    put("<script src=\"app.js\"></script>", data_script + "<script>\n" + std::string(page::app_js) + "</script>");
    return html;
}

}  // namespace

ViewServer::ViewServer(std::string image_path, std::chrono::milliseconds lock_wait)
    : path_(std::move(image_path)), lock_wait_(lock_wait), http_(new HttpServer()) {
    routes();
}

ViewServer::~ViewServer() = default;

std::shared_ptr<const State> ViewServer::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string ViewServer::absence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sight_.absence;
}

void ViewServer::set_sight(Sight sight) {
    std::lock_guard<std::mutex> lock(mutex_);
    sight_ = std::move(sight);
}

// Builds the new state and the change outside the lock (only refresh()
// publishes, one look at a time), then swaps it in with what the look saw.
void ViewServer::publish(std::shared_ptr<const model::VolumeModel> model, check::Report report, Sight sight) {
    auto next = std::make_shared<State>();
    next->model = std::move(model);
    next->report = std::move(report);
    const model::VolumeModel &m = *next->model;
    next->blocks = json_text(blocks_json(m));
    next->inodes = json_text(inodes_json(m));
    next->tree = json_text(tree_json(m));
    next->findings = json_text(findings_json(m, next->report));
    next->bitmaps = json_text(bitmaps_json(m));
    const std::shared_ptr<const State> previous = state();
    next->generation = previous ? previous->generation + 1 : 1;
    model::Change change;
    if (previous && previous->model->error().empty() && m.error().empty()) change = model::compare(*previous->model, m);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!change.empty()) history_.add({next->generation, now_ms(), std::move(change)});
    state_ = std::move(next);
    sight_ = std::move(sight);
}

bool ViewServer::refresh() {
    std::lock_guard<std::mutex> one_look(look_mutex_);
    const std::shared_ptr<const State> shown = state();
    Shown before;
    if (shown && read_size_ >= 0) before = {&shown->model->bytes(), read_size_};
    Look look = look_between_commands(path_, before, lock_wait_);
    if (look.outcome != Look::read) {
        Sight sight = look.outcome == Look::busy ? Sight{"waiting", ""} : Sight{"missing", absence_words(path_, look)};
        // Until the image is first read it shows as an empty volume with the
        // reason; once one was read, it stays shown.
        if (shown) {
            set_sight(std::move(sight));
            return false;
        }
        if (look.outcome == Look::busy) look.image.error = path_ + ": a command held the image for the whole wait";
        publish(model::VolumeModel::from_read(std::move(look.image)), check::Report{}, std::move(sight));
        return true;
    }
    // A journal that holds entries means a command ran and did not finish:
    // what the image holds may be half of it, so the last whole state stays.
    Sight sight{look.journal ? "journal" : "current", ""};
    if (look.unchanged || (look.journal && shown && shown->model->error().empty())) {
        set_sight(std::move(sight));
        return false;
    }
    read_size_ = look.image.file_size;
    publish(model::VolumeModel::from_read(std::move(look.image)), std::move(look.report), std::move(sight));
    return true;
}

std::string ViewServer::summary_text() const {
    std::shared_ptr<const State> s;
    std::string status;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s = state_;
        status = sight_.status;
    }
    json doc = summary_json(*s->model, s->generation);
    doc["status"] = status;
    doc["image"] = path_;
    doc["clean"] = status != "missing" && clean(*s->model, s->report);
    return json_text(doc);
}

std::string ViewServer::changes_text(uint64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.text_since(since, state_->generation);
}

void ViewServer::routes() {
    httplib::Server &http = *http_;
    // Small answers go out at once, not after the peer's delayed ACK.
    http.set_tcp_nodelay(true);
    // The large documents are sent from the state itself, not copied per
    // request: the answer holds the state until it has been sent.
    auto text_of = [this](std::string State::*member) {
        return [this, member](const httplib::Request &, httplib::Response &res) {
            std::shared_ptr<const State> shown = state();
            const std::string &text = (*shown).*member;
            res.set_header("Cache-Control", "no-store");
            res.set_content_provider(text.size(), kJson,
                                     [shown, &text](size_t offset, size_t length, httplib::DataSink &sink) {
                                         return sink.write(text.data() + offset, length);
                                     });
        };
    };
    // Only pages of this server may ask: a request naming another host is a
    // page elsewhere that had its name resolved to 127.0.0.1 (DNS rebinding).
    http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (local_host(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        send_error(res, 403, "this server answers requests for 127.0.0.1 and localhost only");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page::index_html, "text/html; charset=utf-8");
    });
    http.Get("/style.css", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page::style_css, "text/css; charset=utf-8");
    });
    http.Get("/app.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page::app_js, "text/javascript; charset=utf-8");
    });
    add_panel_files(http);
    http.Get("/trace.md", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page::trace_md, "text/markdown; charset=utf-8");
    });
    http.Get("/api/summary", [this](const httplib::Request &, httplib::Response &res) { send_json(res, summary_text()); });
    http.Get("/api/blocks", text_of(&State::blocks));
    http.Get("/api/inodes", text_of(&State::inodes));
    http.Get("/api/tree", text_of(&State::tree));
    http.Get("/api/findings", text_of(&State::findings));
    http.Get("/api/bitmaps", text_of(&State::bitmaps));
    http.Get("/api/changes", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t since = 0;
        if (req.has_param("since")) {
            const std::string text = req.get_param_value("since");
            static const std::regex generation("[0-9]{1,18}");
            if (!std::regex_match(text, generation))
                return send_error(res, 400, "since must be a generation number, not '" + text + "'");
            since = std::stoull(text);
        }
        send_json(res, changes_text(since));
    });
    http.Get(R"(/api/inode/([^/]*))", [this](const httplib::Request &req, httplib::Response &res) {
        const int id = parse_id(req.matches[1], layout::kInodeCount, "inode", res);
        if (id >= 0) send_json(res, json_text(inode_json(*state()->model, id)));
    });
    http.Get(R"(/api/block/([^/]*))", [this](const httplib::Request &req, httplib::Response &res) {
        const int id = parse_id(req.matches[1], layout::kDataBlocks, "block", res);
        if (id >= 0) send_json(res, json_text(block_json(*state()->model, id)));
    });
    http.Get("/api/path", [this](const httplib::Request &req, httplib::Response &res) {
        if (!req.has_param("p")) return send_error(res, 400, "give the path as ?p=/a/b");
        const std::string path = req.get_param_value("p");
        if (path.empty() || path[0] != '/') return send_error(res, 400, "not an absolute path: '" + path + "'");
        const auto s = state();
        const int id = s->model->lookup(path);
        if (id < 0) return send_error(res, 404, "no such file or directory: '" + path + "'");
        send_json(res, json_text(inode_json(*s->model, id)));
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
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
        } catch (...) {
        }
        send_error(res, 500, what);
    });
}

int ViewServer::bind(int port) {
    const int bound = http_->bind_local(port);
    bind_error_ = bound < 0 ? bind_error_now(port) : 0;
    return bound;
}

void ViewServer::serve(std::chrono::milliseconds period) {
    if (!state()) refresh();
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::thread poller([&] {
        std::unique_lock<std::mutex> lock(wake_mutex);
        while (!wake.wait_for(lock, period, [&] { return stopping_.load(); })) {
            lock.unlock();
            refresh();
            lock.lock();
        }
    });
    http_->listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        stopping_ = true;
    }
    wake.notify_all();
    poller.join();
}

void ViewServer::stop() {
    stopping_ = true;
    http_->shut_down();
}

std::string snapshot_html(const std::string &image_path) {
    ViewServer server(image_path);
    server.refresh();
    const auto s = server.state();
    const model::VolumeModel &m = *s->model;
    // Every document the page can ask for about what is in use, by its URL.
    json data = {{"/api/summary", summary_json(m, s->generation)},
                 {"/api/blocks", json::parse(s->blocks)},
                 {"/api/inodes", json::parse(s->inodes)},
                 {"/api/tree", json::parse(s->tree)},
                 {"/api/findings", json::parse(s->findings)},
                 {"/api/bitmaps", json::parse(s->bitmaps)},
                 {"/api/changes", {{"generation", s->generation}, {"changes", json::array()}}}};
    data["/trace.md"] = page::trace_md;
    data["/api/summary"]["status"] = "snapshot";
    data["/api/summary"]["image"] = image_path;
    data["/api/summary"]["clean"] = clean(m, s->report);
    for (int id = 0; id < layout::kInodeCount; ++id)
        if (m.inode(id).allocated || m.inode(id).reached)
            data["/api/inode/" + std::to_string(id)] = inode_json(m, id);
    for (int b = 0; b < layout::kDataBlocks; ++b)
        if (m.block(b).role != model::Role::free || m.block_bit(b))
            data["/api/block/" + std::to_string(b)] = block_json(m, b);
    return page_with("<script>window.SIMFS_SNAPSHOT = " + script_safe(data) + ";</script>\n");
}

}  // namespace view
