// simfs_view: the page's Lab: exercises and the crash lab, as JSON.
#include "lab_routes.h"

#include <httplib.h>

#include <random>
#include <regex>
#include <stdexcept>

#include "answers.h"
#include "check/checker.h"
#include "crash_lab.h"
#include "exercise.h"
#include "lab_json.h"
#include "model/volume_model.h"
#include "request_guard.h"
#include "state_notation.h"
#include "view_json.h"
#include "view_state.h"

namespace simfs {

namespace view {

namespace {

// Bounds the memory taken by point maps: the next run pushes out the oldest.
constexpr size_t kRunsKept = 2;
constexpr size_t kMostAnswerBytes = 64 * 1024;
const int kDefaultOps = 6;

std::string lab_text(const lab::Json &document) {
    // Compact output. With replace, bytes that are not UTF-8 become U+FFFD, where the default
    // handler would throw.
    return document.dump(-1, ' ', false, lab::Json::error_handler_t::replace);
}

// A decimal number up to last, from the request's parameter; fallback when
// it has none. False, with the refusal sent, when it is not such a number.
bool number_param(const httplib::Request &req, httplib::Response &res, const char *name, unsigned long long last,
                  unsigned long long fallback, unsigned long long &value) {
    // Set first, so an absent parameter leaves the fallback in place and counts as success.
    value = fallback;
    if (!req.has_param(name)) return true;
    const std::string text = req.get_param_value(name);
    // Ten digits fit in 64 bits, so std::stoull cannot overflow on a match. Signs, blanks and an
    // empty value do not match and are refused.
    static const std::regex decimal("[0-9]{1,10}");
    if (std::regex_match(text, decimal) && std::stoull(text) <= last) {
        value = std::stoull(text);
        return true;
    }
    send_json_error(res, 400,
                    std::string(name) + " must be a number from 0 to " + std::to_string(last) + ", not '" + text + "'");
    return false;
}

// Checks the wide number before callers narrow it to int, so a huge ops cannot wrap into the
// range. Like number_param, it has already sent the refusal when it returns false, and the caller
// just returns.
bool ops_in_range(unsigned long long ops, httplib::Response &res) {
    if (ops >= 1 && ops <= static_cast<unsigned long long>(lab::kMaxOps)) return true;
    send_json_error(res, 400, "ops must be a number of commands from 1 to " + std::to_string(lab::kMaxOps));
    return false;
}

bool flag(const httplib::Request &req, const char *name) {
    // Only the exact text "0" turns a present flag off; an empty value, as in ?reorder=, turns it
    // on.
    return req.has_param(name) && req.get_param_value(name) != "0";
}

// What the Lab's maps draw of one image: the kind of every block and inode,
// the checker's findings and its state in the notation. (Kept for every
// point of the last runs: 120 points of two images take some 6 MB.)
json point_map(const std::string &image) {
    const auto m = model::VolumeModel::decode(image);
    // Both texts are parsed back so that only the count and the kinds or types are kept for each
    // point, not the whole documents.
    const json blocks = json::parse(blocks_text(*m)), inodes = json::parse(inodes_text(*m));
    return {{"summary", summary_json(*m, 0)},
            {"blocks", {{"count", blocks["count"]}, {"kinds", blocks["kinds"]}}},
            {"inodes", {{"count", inodes["count"]}, {"types", inodes["types"]}}},
            {"findings", json::parse(findings_text(*m, check::check_bytes(image)))},
            {"state", lab::state_of_image(image).text()}};
}

// Every step of a run, the journal's between the writes: [write or 0, words].
lab::Json steps_json(const lab::CrashLab &run) {
    lab::Json steps = lab::Json::array();
    for (const lab::CrashStep &step : run.steps) steps.push_back({step.write, step.what});
    return steps;
}

}  // namespace

std::string image_of(const State &state) {
    // The size is tested first, so the model is not touched when nothing was read. A model with an
    // error gives "" as well.
    if (state.file_size <= 0 || !state.model->error().empty()) return "";
    // A longer file is cut at kImageSize and a shorter one gives just its own bytes. The minimum
    // is taken before the cast to int.
    return state.model->image().bytes(0, static_cast<int>(std::min<long long>(state.file_size, layout::kImageSize)));
}

// The handlers registered here capture this, so the object must outlive the server's last request.
LabRoutes::LabRoutes(httplib::Server &http, std::function<std::string()> image_now) : image_now_(std::move(image_now)) {
    add(http);
}

LabRoutes::~LabRoutes() = default;

// The shared pointer keeps a run alive for its caller even if a newer run drops it from runs_
// meanwhile.
std::shared_ptr<const LabRoutes::Run> LabRoutes::run(uint64_t number) const {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    for (const auto &kept : runs_)
        if (kept->number == number) return kept;
    return nullptr;
}

// The handlers check their parameters before taking job_, so a bad request is refused without
// waiting for a running job. Where both locks are needed, job_ is taken first and runs_mutex_
// inside it. The point route takes only runs_mutex_, so finished maps can be fetched while another
// job runs.
void LabRoutes::add(httplib::Server &http) {
    http.Get("/api/lab/exercise", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "";
        if (kind != "what-happened" && kind != "predict")
            return send_json_error(res, 400, "kind must be what-happened or predict, not '" + kind + "'");
        unsigned long long seed = 0, ops = 0;
        // Without a seed in the request a random one is drawn.
        if (!number_param(req, res, "seed", 4294967295ull, std::random_device()(), seed)) return;
        if (!number_param(req, res, "ops", 4294967295ull, kDefaultOps, ops) || !ops_in_range(ops, res)) return;
        const bool answers = flag(req, "answers");
        std::lock_guard<std::mutex> one_job(job_);
        const lab::Exercise exercise = lab::make_exercise(static_cast<uint32_t>(seed), static_cast<int>(ops));
        // The kind forces one of the two flags: the first for what-happened, the second for
        // predict. The answers parameter sets both.
        lab::Json out = lab::exercise_json(exercise, answers || kind == "what-happened", answers || kind == "predict");
        out["kind"] = kind;
        out["ops"] = ops;
        send_json_text(res, lab_text(out));
    });

    http.Post("/api/lab/check", [this](const httplib::Request &req, httplib::Response &res) {
        if (!same_origin(req)) return send_json_error(res, 403, "answers are taken from this server's page only");
        // Refused before parsing, so an oversized body costs no JSON work.
        if (req.body.size() > kMostAnswerBytes) return send_json_error(res, 413, "too many answers");
        // With exceptions off, malformed JSON gives a discarded value, which is no object and so
        // ends in the 400 below.
        const lab::Json asked = lab::Json::parse(req.body, nullptr, false);
        // The order matters: asked is const, and operator[] on a const object needs the key to
        // exist, so contains() goes first. A seed of -1, 1.5 or "5" is not an unsigned number and
        // is refused.
        if (!asked.is_object() || !asked.contains("seed") || !asked["seed"].is_number_unsigned() ||
            !asked.contains("answers") || !asked["answers"].is_array())
            return send_json_error(res, 400, R"(send {"seed": S, "ops": N, "answers": ["...", ...]})");
        const unsigned long long seed = asked["seed"].get<unsigned long long>();
        // Falls back to the same default as the exercise route, so leaving ops out of both
        // requests means the same number of commands.
        const unsigned long long ops = asked.value("ops", static_cast<unsigned long long>(kDefaultOps));
        if (seed > 4294967295ull) return send_json_error(res, 400, "seed must be a number from 0 to 4294967295");
        if (!ops_in_range(ops, res)) return;
        std::vector<std::string> answers;
        for (const auto &answer : asked["answers"]) {
            if (!answer.is_string()) return send_json_error(res, 400, "each answer is a string");
            answers.push_back(answer.get<std::string>());
        }
        std::lock_guard<std::mutex> one_job(job_);
        // No exercise is kept between requests: it is made again from seed and ops, so the client
        // must send back the pair it was given.
        const lab::Exercise exercise = lab::make_exercise(static_cast<uint32_t>(seed), static_cast<int>(ops));
        send_json_text(res, lab_text(lab::verdicts_json(exercise, lab::judge(exercise, answers))));
    });

    http.Get("/api/lab/crash", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string command = req.has_param("command") ? req.get_param_value("command") : "";
        // Catches an absent, empty or blank command alike, since none of them holds any other
        // character.
        if (command.find_first_not_of(" \t") == std::string::npos)
            return send_json_error(res, 400, "give the command as ?command=touch /a 3");
        lab::CrashSetup setup;
        unsigned long long seed = 0;
        if (!number_param(req, res, "seed", 4294967295ull, 0, seed)) return;
        setup.seed = static_cast<uint32_t>(seed);
        setup.reorder = flag(req, "reorder");
        // Reordering has the lower limit, 30 writes against 120.
        setup.most_writes = setup.reorder ? kMostReorderedWrites : kMostCrashWrites;
        if (req.has_param("setup")) setup.lines = lab::setup_lines(req.get_param_value("setup"));
        if (req.has_param("on") && req.get_param_value("on") == "image") {
            // An unset callback and a view without a readable image both leave setup.image empty.
            // That is answered with 404 here, so the run does not go ahead without the copy asked
            // for.
            if (image_now_) setup.image = image_now_();
            if (setup.image.empty()) return send_json_error(res, 404, "the view has no image to copy yet");
        }
        auto kept = std::make_shared<Run>();
        // Adds one entry per call, so the index in maps is the n that the point route takes. kept
        // is captured by reference and must stay in scope while the lab runs.
        setup.on_point = [&kept](const lab::CrashPoint &, const std::string &crashed, const std::string &restarted) {
            json maps = {{"crashed", point_map(crashed)}};
            // An empty restarted image gets no map, so readers must allow for the member being
            // absent.
            if (!restarted.empty()) maps["restarted"] = point_map(restarted);
            kept->maps.push_back(json_text(maps));
        };

        std::lock_guard<std::mutex> one_job(job_);
        const lab::CrashLab run = lab::run_crash_lab(command, setup);
        // Returns before the run is numbered or stored, so a refused command neither uses up a
        // number nor pushes out a kept run.
        if (run.writes() > setup.most_writes)
            return send_json_error(
                res, 422,
                "'" + command + "' makes " + std::to_string(run.writes()) +
                    " writes; the page takes commands of at most " + std::to_string(kMostCrashWrites) + " writes (" +
                    std::to_string(kMostReorderedWrites) + " with reordering): simfs-lab crash runs any");
        lab::Json out = lab::crash_json(run, false);
        out["printed"] = run.printed;
        out["setup_printed"] = run.setup_printed;
        out["steps"] = steps_json(run);
        {
            std::lock_guard<std::mutex> lock(runs_mutex_);
            // Numbered and stored under one lock, so run() never sees an unnumbered entry. Numbers
            // start at 1, and storing run 3 drops run 1.
            kept->number = ++last_run_;
            runs_.push_back(kept);
            if (runs_.size() > kRunsKept) runs_.pop_front();
        }
        out["run"] = kept->number;
        send_json_text(res, lab_text(out));
    });

    http.Get("/api/lab/crash/point", [this](const httplib::Request &req, httplib::Response &res) {
        unsigned long long number = 0, n = 0;
        // A missing run becomes 0, a number no run has, and ends in the 404 below; a missing n
        // means the first point.
        if (!number_param(req, res, "run", 1ull << 60, 0, number) || !number_param(req, res, "n", 1ull << 30, 0, n))
            return;
        const std::shared_ptr<const Run> kept = run(number);
        if (!kept)
            return send_json_error(res, 404, "no crash run " + std::to_string(number) + " is kept: run it again");
        // Points count from 0: with 5 maps, n may be 0 to 4.
        if (n >= kept->maps.size())
            return send_json_error(res, 404,
                                   "crash run " + std::to_string(number) + " has " + std::to_string(kept->maps.size()) +
                                       " points, from 0");
        // The text was made when the point was visited, so it is sent as it stands.
        send_json_text(res, kept->maps[n]);
    });
}

}  // namespace view

}  // namespace simfs
