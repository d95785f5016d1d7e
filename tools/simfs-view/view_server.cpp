// simfs_view: the view's HTTP server: following the image, the states it keeps, and the
// snapshot. The routes are in view_routes.cpp.
#include "view_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "story_replay.h"
#include "story_steps.h"

#include "http_connections.h"
#include "page_assets.h"

namespace simfs {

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
    sockaddr_in address{};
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
        return check::check_bytes(
            version.bytes(0, static_cast<int>(std::min<long long>(file_size, layout::kImageSize))));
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

namespace {

Shown shown_of(const std::shared_ptr<const State> &s) {
    if (!s || s->file_size < 0) return {};
    return {s->model->shared_image(), s->file_size};
}

// A change the view has seen, with what tells who made it.
ChangeRecord record_of(uint64_t generation, const story::Story *story, const std::string &untold) {
    ChangeRecord record{generation, now_ms(), {}, untold, "", "", false};
    if (story != nullptr) {
        record.unix_ms = story->ended_ns / 1000000;
        record.command = story->command;
        record.source = story::name_of(story->source);
        record.result = story::name_of(story->result);
        record.steps = true;
    }
    return record;
}

// How long a change seen without its story waits for the story: the shell
// tells it just after it lets the image go, and the story of a large command
// (touch of 14000 blocks: 13 MB) takes a while to make and send. Only the
// changes of writers that tell nothing wait this long.
constexpr auto kStoryGrace = std::chrono::milliseconds(250);

// The most stories taken from the writers at once.
constexpr size_t kHeardAtOnce = 64;

// The most commands of one look that are each a change of their own.
constexpr size_t kOneByOne = 32;

// The commands of stories [from, to) as one change tells them:
// "touch /a 1; rm /b", or for many "40 commands: touch /a 1; ...; rm /z".
std::string commands_words(const std::vector<story::Story> &stories, size_t from, size_t to) {
    constexpr size_t kNamed = 4;
    std::string words;
    for (size_t k = from; k < to; ++k) {
        if (to - from > kNamed + 1 && k == from + kNamed - 1) {
            words += "; …";
            k = to - 1;
        }
        words += (words.empty() ? "" : "; ") + stories[k].command;
    }
    return to - from > kNamed + 1 ? std::to_string(to - from) + " commands: " + words : words;
}

}  // namespace

void ViewServer::publish(Found found, check::Report report, Sight sight) {
    publish(
        1, [&](size_t) { return found; }, std::move(report), std::move(sight));
}

// Builds every change outside the lock (only looks publish, one at a time),
// one state at a time, then adds them and swaps the last state in, with what
// the look saw, at once.
void ViewServer::publish(size_t count, const std::function<Found(size_t)> &found_at, check::Report report,
                         Sight sight) {
    const std::shared_ptr<const State> previous = state();
    uint64_t generation = previous ? previous->generation : 0;
    struct Kept {
        ChangeRecord record;
        Undo undo;
        std::string story;  // the bytes told, packed once the change is published
    };
    std::vector<Kept> kept;
    std::shared_ptr<const State> next = previous;
    for (size_t i = 0; i < count; ++i) {
        const Found f = found_at(i);
        ++generation;
        const bool last = i + 1 == count;
        const bool same = next && next->model == f.model;
        const bool comparable = next && next->model->error().empty() && f.model->error().empty();
        if (comparable) {
            Kept k{record_of(generation, f.story, f.untold), {}, {}};
            const model::VolumeModel &before = *next->model;
            if (f.story != nullptr) k.story = story::encode(kept_story(*f.story, before, *f.model));
            if (!same) {
                k.record.change = model::compare(before, *f.model);
                k.undo = undo_of(before.image(), next->file_size, f.model->image());
            } else {
                k.undo.file_size = next->file_size;
            }
            kept.push_back(std::move(k));
        }
        if (same)
            next = std::make_shared<const State>(generation, *next);
        else
            next = std::make_shared<const State>(generation, f.model, last ? std::move(report) : check::Report{},
                                                 f.file_size);
    }
    // The changes are published first, their stories packed after: packing
    // takes a while, and /api/steps waits for it.
    std::lock_guard<std::mutex> packing(packing_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Kept &k : kept) history_.add(k.record, std::move(k.undo));
        state_ = std::move(next);
        sight_ = std::move(sight);
        published_.notify_all();
    }
    // A page that follows asks next what changed since the state before:
    // while one does, its model is kept a while, not its documents.
    if (previous && previous != state() && followed_lately())
        keep_travelled(previous->without_documents());
    for (Kept &k : kept) {
        if (k.story.empty()) continue;
        std::string packed = packed_story(k.story);
        std::string().swap(k.story);
        std::lock_guard<std::mutex> lock(mutex_);
        history_.keep_story(k.record.generation, std::move(packed));
    }
}

bool ViewServer::refresh() { return look(nullptr); }

bool ViewServer::look(const std::vector<int> *pieces) {
    std::lock_guard<std::mutex> one_look(look_mutex_);
    return look_locked(pieces);
}

bool ViewServer::not_taken(Look &look, const std::shared_ptr<const State> &shown) {
    if (look.outcome == Look::read) {
        // A journal that holds entries means a command ran and did not
        // finish: what the image holds may be half of it, so the last whole
        // state stays.
        if (!look.journal || !shown || !shown->model->error().empty()) return false;
        set_sight({"journal", ""});
        return true;
    }
    Sight sight = look.outcome == Look::busy ? Sight{"waiting", ""} : Sight{"missing", absence_words(path_, look)};
    // Until the image is first read it shows as an empty volume with the
    // reason; once one was read, it stays shown.
    if (shown) {
        set_sight(std::move(sight));
        return true;
    }
    model::ImageRead unread;
    unread.error = look.outcome == Look::busy ? path_ + ": a command held the image for the whole wait" : look.error;
    publish({model::VolumeModel::from_read(std::move(unread)), -1, nullptr, ""}, check::Report{}, std::move(sight));
    return true;
}

bool ViewServer::look_locked(const std::vector<int> *pieces) {
    const std::shared_ptr<const State> shown = state();
    const Shown before = shown_of(shown);
    Look look = look_between_commands(path_, before, pieces, lock_wait_);
    // Only part of the image was read, and it changed: the rest may have too.
    if (pieces != nullptr && look.outcome == Look::read && !look.unchanged && !look.journal)
        look = look_between_commands(path_, before, nullptr, lock_wait_);
    if (not_taken(look, shown)) return !shown;
    if (look.unchanged) {
        set_sight({look.journal ? "journal" : "current", ""});
        return false;
    }
    return publish_look(std::move(look));
}

bool ViewServer::publish_look(Look look) {
    if (state()) {
        Told told = take_stories(kStoryGrace);
        if (!told.stories.empty()) return follow(std::move(told)) == Followed::published;
    }
    check::Report report =
        look.odd_size_report ? std::move(*look.odd_size_report) : check_version(*look.version, look.file_size);
    publish({model::VolumeModel::of_version(look.version, look.file_size), look.file_size, nullptr, ""},
            std::move(report), {look.journal ? "journal" : "current", ""});
    return true;
}

ViewServer::Followed ViewServer::follow(Told told) {
    std::vector<story::Story> &stories = told.stories;
    // Commands on one image run one at a time: in the order they began.
    auto by_start = [](const story::Story &a, const story::Story &b) { return a.started_ns < b.started_ns; };
    std::stable_sort(stories.begin(), stories.end(), by_start);
    for (int attempt = 0; attempt < 4 && told.whole; ++attempt) {
        const std::shared_ptr<const State> shown = state();
        const Shown before = shown_of(shown);
        if (!before.version) break;  // nothing read yet to replay them on
        std::vector<int> pieces = metadata_pieces();
        const std::vector<int> written = pieces_written(stories);
        for (int k : written)
            if (k >= layout::kMetadataBlocks) pieces.push_back(k);
        Look look = look_between_commands(path_, before, &pieces, lock_wait_);
        if (look.outcome == Look::busy || (look.outcome == Look::read && look.journal)) {
            not_taken(look, shown);
            give_back(std::move(told));
            return Followed::later;
        }
        if (not_taken(look, shown)) return Followed::nothing;  // the image is gone: so are its stories
        // Each command is a change of its own, but for the oldest of a long
        // run, which are one: a script run in one go is shown as it ends.
        const size_t first = stories.size() > kOneByOne ? stories.size() - kOneByOne : 0;
        const auto states = replay(before.version, stories, look.version, first);
        if (!states.empty()) {
            // One model at a time: each is compared with the one before, then let go.
            std::shared_ptr<const model::VolumeModel> at = shown->model;
            auto found_at = [&](size_t i) -> Found {
                if (states[i] != at->shared_image()) at = model::VolumeModel::of_version(states[i], look.file_size);
                if (first > 0 && i == 0) return {at, look.file_size, nullptr, commands_words(stories, 0, first)};
                return {at, look.file_size, &stories[first > 0 ? first - 1 + i : i], ""};
            };
            check::Report report =
                look.odd_size_report ? std::move(*look.odd_size_report) : check_version(*look.version, look.file_size);
            publish(states.size(), found_at, std::move(report), {"current", ""});
            return Followed::published;
        }
        // The image holds more than the stories tell: the stories of later
        // commands may be on their way.
        Told more = take_stories(kStoryGrace);
        if (more.stories.empty()) break;
        told.add(std::move(more));
        std::stable_sort(stories.begin(), stories.end(), by_start);
    }
    // What the stories tell is not all that happened (a writer that tells
    // nothing, a story dropped): the whole image is one change, which holds
    // the commands told.
    const std::shared_ptr<const State> shown = state();
    Look look = look_between_commands(path_, shown_of(shown), nullptr, lock_wait_);
    if (not_taken(look, shown)) return Followed::nothing;
    const std::string commands = commands_words(stories, 0, stories.size());
    check::Report report =
        look.odd_size_report ? std::move(*look.odd_size_report) : check_version(*look.version, look.file_size);
    const auto model = look.unchanged ? shown->model : model::VolumeModel::of_version(look.version, look.file_size);
    publish({model, look.file_size, nullptr, commands}, std::move(report), {"current", ""});
    return Followed::published;
}

void ViewServer::Told::add(Told more) {
    stories.insert(stories.end(), std::make_move_iterator(more.stories.begin()),
                   std::make_move_iterator(more.stories.end()));
    whole = whole && more.whole;
}

void ViewServer::hear(std::vector<story::Story> heard) {
    std::lock_guard<std::mutex> lock(told_mutex_);
    for (story::Story &s : heard) {
        if (!touches_image(s)) continue;
        if (waiting_.stories.size() >= kQueued) {
            s.opening.clear();
            s.steps.clear();
            s.undo.clear();
            waiting_.whole = false;
        }
        waiting_.stories.push_back(std::move(s));
    }
    told_.notify_all();
}

ViewServer::Told ViewServer::take_stories(std::chrono::milliseconds wait) {
    if (!listening_) {  // nobody else listens: hear them here
        std::vector<story::Story> heard;
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            heard = inbox_.receive(static_cast<int>(wait.count()), kHeardAtOnce);
        }
        hear(std::move(heard));
    }
    std::unique_lock<std::mutex> lock(told_mutex_);
    told_.wait_for(lock, wait, [&] { return !waiting_.stories.empty() || stopping_; });
    Told taken = std::move(waiting_);
    waiting_ = Told();
    return taken;
}

void ViewServer::give_back(Told told) {
    std::lock_guard<std::mutex> lock(told_mutex_);
    told.add(std::move(waiting_));
    waiting_ = std::move(told);
}

bool ViewServer::listen_for_stories(std::string &why) {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    struct stat file {};
    if (::stat(path_.c_str(), &file) != 0) {
        why = path_ + ": " + std::strerror(errno);
        return false;
    }
    if (inbox_.listening_socket() >= 0 && file.st_dev == inbox_device_ && file.st_ino == inbox_inode_) return true;
    if (!inbox_.open(file.st_dev, file.st_ino, why)) return false;
    inbox_device_ = file.st_dev;
    inbox_inode_ = file.st_ino;
    heard_device_ = file.st_dev;
    heard_inode_ = file.st_ino;
    return true;
}

bool ViewServer::hears_image() const {
    struct stat file {};
    if (::stat(path_.c_str(), &file) != 0 || file.st_dev != heard_device_ || file.st_ino != heard_inode_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ && state_->file_size >= 0 && sight_.status != "missing";
}

bool ViewServer::follow_stories(std::chrono::milliseconds timeout) {
    Told told = take_stories(timeout);
    if (told.stories.empty()) return false;
    std::lock_guard<std::mutex> one_look(look_mutex_);
    return follow(std::move(told)) == Followed::published;
}

// Hears stories for the follower; listens anew when the image is replaced.
void ViewServer::listen_loop() {
    while (!stopping_) {
        std::string why;
        if (!listen_for_stories(why)) {
            std::unique_lock<std::mutex> lock(told_mutex_);
            told_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_.load(); });
            continue;
        }
        std::vector<story::Story> heard;
        {
            std::lock_guard<std::mutex> lock(inbox_mutex_);
            heard = inbox_.receive(200, kHeardAtOnce);
        }
        if (!heard.empty()) hear(std::move(heard));
    }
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
    auto model = version == now->model->shared_image() ? now->model : model::VolumeModel::of_version(version, size);
    auto past = std::make_shared<const State>(g, std::move(model), check_version(*version, size), size);
    keep_travelled_locked(past);
    return past;
}

void ViewServer::page_follows() { delta_asked_ms_ = now_ms(); }

bool ViewServer::followed_lately() const { return now_ms() - delta_asked_ms_ < kFollowedLately.count(); }

void ViewServer::keep_travelled(const std::shared_ptr<const State> &s) {
    std::lock_guard<std::mutex> one_at_a_time(travel_mutex_);
    keep_travelled_locked(s);
}

void ViewServer::keep_travelled_locked(const std::shared_ptr<const State> &s) {
    for (const auto &kept : travelled_)
        if (kept->generation == s->generation) return;
    travelled_.push_front(s);
    if (travelled_.size() > kTravelled) travelled_.pop_back();
}

int ViewServer::bind(int port) {
    const int bound = http_->bind_local(port);
    bind_error_ = bound < 0 ? bind_error_now(port) : 0;
    return bound;
}

void ViewServer::serve(std::chrono::milliseconds period) {
    if (!state()) refresh();
    if (period.count() == 0) {  // the caller follows the image itself
        http_->listen_after_bind();
        return;
    }
    listening_ = true;
    std::thread listener([this] { listen_loop(); });
    // The stories told say when to look, and where; besides them, most
    // periods read the metadata area, which every change of the volume's
    // structure writes, and every kWholeEvery-th reads it all, for the
    // writes of file data alone by writers that tell nothing.
    constexpr int kWholeEvery = 8;
    std::thread follower([&] {
        for (int tick = 1; !stopping_; ++tick) {
            Told told = take_stories(period);
            if (stopping_) break;
            if (!told.stories.empty()) {
                std::lock_guard<std::mutex> one_look(look_mutex_);
                if (follow(std::move(told)) != Followed::later) continue;
            } else {
                look(tick % kWholeEvery == 0 ? nullptr : &metadata_pieces());
                continue;
            }
            // Told stories wait for a command to end or a journal to go.
            std::unique_lock<std::mutex> lock(told_mutex_);
            told_.wait_for(lock, period, [&] { return stopping_.load(); });
        }
    });
    http_->listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(told_mutex_);
        stopping_ = true;
    }
    told_.notify_all();
    follower.join();
    listener.join();
}

void ViewServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    published_.notify_all();
    http_->shut_down();
}

std::string snapshot_html(const std::string &image_path) {
    ViewServer server(image_path);
    server.refresh();
    const auto s = server.state();
    const model::VolumeModel &m = *s->model;
    using Document = State::Document;
    // Every document the page can ask for about what is in use, by its URL.
    json data = {
        {"/api/summary", summary_json(m, s->generation)},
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
        if (m.inode(id).allocated || m.inode(id).reached) data["/api/inode/" + std::to_string(id)] = inode_json(m, id);
    for (int b = 0; b < layout::kDataBlocks; ++b)
        if (m.block(b).role != model::Role::free || m.block_bit(b))
            data["/api/block/" + std::to_string(b)] = block_json(m, b);
    return page_with("<script>window.SIMFS_SNAPSHOT = " + script_safe(data) + ";</script>\n");
}

}  // namespace view

}  // namespace simfs
