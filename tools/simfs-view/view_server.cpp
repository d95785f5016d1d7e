// The view's HTTP server: following the image, the states it keeps, and the
// snapshot. The routes are in view_routes.cpp.
#include "view_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "http_connections.h"
#include "page_assets.h"

namespace view {

namespace {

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

// Why a look found no image: the file is not there yet (a shell makes it
// at its first start), or it cannot be opened.
std::string absence_words(const std::string &path, const Look &look) {
    if (look.open_error == ENOENT) return path + " does not exist yet; it is shown once a shell makes it";
    return look.error + "; it is shown once it can be opened";
}

// The checker's report on a version of the image, from a file of this size.
check::Report check_version(const model::ImageVersion &version, long long file_size) {
    if (file_size != layout::kImageSize)
        return check::check_bytes(version.bytes(0, static_cast<int>(std::min<long long>(file_size, layout::kImageSize))));
    model::VersionSource source(version);
    return check::check_source(source);
}

// The metadata area: what every command that changes the volume writes.
const std::vector<int> &metadata_pieces() {
    static const std::vector<int> pieces = [] {
        std::vector<int> all(layout::kMetadataBlocks);
        for (int k = 0; k < layout::kMetadataBlocks; ++k) all[k] = k;
        return all;
    }();
    return pieces;
}

// How many states of the past are kept made, besides the state now: a page
// looks at a change and the state before it.
constexpr size_t kTravelled = 2;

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

// Builds the change outside the lock (only looks publish, one at a time),
// then swaps the new state in with what the look saw.
void ViewServer::publish(std::shared_ptr<const model::VolumeModel> model, check::Report report, long long file_size,
                         Sight sight) {
    const std::shared_ptr<const State> previous = state();
    const uint64_t generation = previous ? previous->generation + 1 : 1;
    auto next = std::make_shared<const State>(generation, std::move(model), std::move(report), file_size);
    const model::VolumeModel &m = *next->model;
    const bool comparable = previous && previous->model->error().empty() && m.error().empty();
    ChangeRecord record{generation, now_ms(), {}, "", "", "", false};
    Undo undo;
    if (comparable) {
        record.change = model::compare(*previous->model, m);
        undo = undo_of(previous->model->image(), previous->file_size, m.image());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (comparable) history_.add(record, std::move(undo));
    state_ = std::move(next);
    sight_ = std::move(sight);
}

bool ViewServer::refresh() { return look(nullptr); }

bool ViewServer::look(const std::vector<int> *pieces) {
    std::lock_guard<std::mutex> one_look(look_mutex_);
    const std::shared_ptr<const State> shown = state();
    Shown before;
    if (shown && shown->file_size >= 0) before = {shown->model->shared_image(), shown->file_size};
    Look look = look_between_commands(path_, before, pieces, lock_wait_);
    // Only part of the image was read, and it changed: the rest may have too.
    if (pieces != nullptr && look.outcome == Look::read && !look.unchanged && !look.journal)
        look = look_between_commands(path_, before, nullptr, lock_wait_);
    if (look.outcome != Look::read) {
        Sight sight = look.outcome == Look::busy ? Sight{"waiting", ""} : Sight{"missing", absence_words(path_, look)};
        // Until the image is first read it shows as an empty volume with the
        // reason; once one was read, it stays shown.
        if (shown) {
            set_sight(std::move(sight));
            return false;
        }
        model::ImageRead unread;
        unread.error = look.outcome == Look::busy ? path_ + ": a command held the image for the whole wait" : look.error;
        publish(model::VolumeModel::from_read(std::move(unread)), check::Report{}, -1, std::move(sight));
        return true;
    }
    // A journal that holds entries means a command ran and did not finish:
    // what the image holds may be half of it, so the last whole state stays.
    Sight sight{look.journal ? "journal" : "current", ""};
    if (look.unchanged || (look.journal && shown && shown->model->error().empty())) {
        set_sight(std::move(sight));
        return false;
    }
    check::Report report = look.odd_size_report ? std::move(*look.odd_size_report)
                                                : check_version(*look.version, look.file_size);
    publish(model::VolumeModel::of_version(look.version, look.file_size), std::move(report), look.file_size,
            std::move(sight));
    return true;
}

std::shared_ptr<const State> ViewServer::state_at(uint64_t g) {
    std::shared_ptr<const State> now;
    std::shared_ptr<const model::ImageVersion> version;
    long long size = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = state_;
        if (g == now->generation) return now;
        version = history_.version_at(g, now->generation, now->model->shared_image(), now->file_size, size);
    }
    if (!version) return nullptr;
    std::lock_guard<std::mutex> one_at_a_time(travel_mutex_);
    for (const auto &s : travelled_)
        if (s->generation == g) return s;
    auto model = model::VolumeModel::of_version(version, size);
    auto past = std::make_shared<const State>(g, std::move(model), check_version(*version, size), size);
    travelled_.push_front(past);
    if (travelled_.size() > kTravelled) travelled_.pop_back();
    return past;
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
    // Most periods read only the metadata area, which every change of the
    // volume's structure writes; every kWholeEvery-th reads it all, for the
    // writes of file data alone.
    constexpr int kWholeEvery = 8;
    std::thread poller([&] {
        std::unique_lock<std::mutex> lock(wake_mutex);
        for (int tick = 1; !wake.wait_for(lock, period, [&] { return stopping_.load(); }); ++tick) {
            lock.unlock();
            look(tick % kWholeEvery == 0 ? nullptr : &metadata_pieces());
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
    using Document = State::Document;
    // Every document the page can ask for about what is in use, by its URL.
    json data = {{"/api/summary", summary_json(m, s->generation)},
                 {"/api/blocks", json::parse(s->document(Document::blocks))},
                 {"/api/inodes", json::parse(s->document(Document::inodes))},
                 {"/api/tree", json::parse(s->document(Document::tree))},
                 {"/api/findings", json::parse(s->document(Document::findings))},
                 {"/api/bitmaps", json::parse(s->document(Document::bitmaps))},
                 {"/api/changes", {{"generation", s->generation}, {"oldest", s->generation}, {"changes", json::array()}}}};
    data["/trace.md"] = page_file("trace.md");
    data["/api/summary"]["status"] = "snapshot";
    data["/api/summary"]["image"] = image_path;
    data["/api/summary"]["clean"] = clean(m, s->report);
    data["/api/summary"]["latest"] = s->generation;
    for (int id = 0; id < layout::kInodeCount; ++id)
        if (m.inode(id).allocated || m.inode(id).reached)
            data["/api/inode/" + std::to_string(id)] = inode_json(m, id);
    for (int b = 0; b < layout::kDataBlocks; ++b)
        if (m.block(b).role != model::Role::free || m.block_bit(b))
            data["/api/block/" + std::to_string(b)] = block_json(m, b);
    return page_with("<script>window.SIMFS_SNAPSHOT = " + script_safe(data) + ";</script>\n");
}

}  // namespace view
