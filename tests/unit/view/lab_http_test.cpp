// The Lab's JSON routes of the view: exercises as simfs-lab makes them,
// answers judged, and the crash lab of a command with a map per point, all on
// volumes of the lab's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lab_routes.h"
#include "support/sample_volume.h"
#include "http_connections.h"
#include "view_server.h"

namespace simfs {

namespace {

using nlohmann::json;

// The view of the sample's image with the Lab's routes, on a free port.
class LabServed {
public:
    // The Lab gets its image through the lambda, which dereferences the server's state, so
    // refresh() runs before the serving thread starts. The path is relative, and each test here
    // makes its Sample before this object.
    LabServed() : server_("file.sys"), lab_(server_.http(), [this] { return view::image_of(*server_.state()); }) {
        server_.refresh();
        const int port = server_.bind(0);
        thread_ = std::thread([this] { server_.serve(std::chrono::hours(1)); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
        // Sixty seconds, since a crash request may start simfs again for its points before it
        // answers.
        client_->set_read_timeout(60, 0);
        // A result without a response is false, so this asks until the server answers, at most 200
        // times with 10 ms between. If it never does, the constructor still returns and the tests
        // see status -1.
        for (int i = 0; i < 200 && !client_->Get("/api/summary"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~LabServed() {
        // stop() comes first: join() waits for serve() to return, and destroying a thread that is
        // still joinable would end the process.
        server_.stop();
        thread_.join();
    }

    // No response gives status -1 and a null json, so a lost connection fails a comparison instead
    // of dereferencing an empty result. A body that is not JSON makes parse throw.
    std::pair<int, json> get(const std::string &path) {
        auto res = client_->Get(path.c_str());
        if (!res) return {-1, json()};
        return {res->status, json::parse(res->body)};
    }
    // Fails as get() does; the extra headers let a test pose as a page of another origin.
    std::pair<int, json> post(const std::string &path, const json &body, const httplib::Headers &headers = {}) {
        auto res = client_->Post(path.c_str(), headers, body.dump(), "application/json");
        if (!res) return {-1, json()};
        return {res->status, json::parse(res->body)};
    }

private:
    // Declared before lab_, whose constructor takes server_.http(): members are initialised in
    // this order and destroyed in reverse.
    view::ViewServer server_;
    view::LabRoutes lab_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

TEST(ViewLab, ExercisesAreSimfsLabsAndAnswersAreJudged) {
    Sample v;
    LabServed served;
    const auto [status, full] = served.get("/api/lab/exercise?kind=what-happened&seed=7&ops=4&answers=1");
    ASSERT_EQ(status, 200) << full;
    ASSERT_EQ(full["commands"].size(), 4u);
    // Four commands give five states: the one at the start and one after each command.
    ASSERT_EQ(full["states"].size(), 5u);
    // The seed fixes the exercise: asked again it is the same whole document, and seed 8 gives
    // other commands.
    EXPECT_EQ(served.get("/api/lab/exercise?kind=what-happened&seed=7&ops=4&answers=1").second, full);
    EXPECT_NE(served.get("/api/lab/exercise?kind=what-happened&seed=8&ops=4&answers=1").second["commands"],
              full["commands"]);

    // Each kind hides what the student is to give.
    const json asked = served.get("/api/lab/exercise?kind=what-happened&seed=7&ops=4").second;
    EXPECT_FALSE(asked.contains("commands"));
    EXPECT_EQ(asked["states"], full["states"]);
    const json predict = served.get("/api/lab/exercise?kind=predict&seed=7&ops=4").second;
    EXPECT_EQ(predict["commands"], full["commands"]);
    // Only the starting state is shown; the four that follow are the student's to predict.
    EXPECT_EQ(predict["states"].size(), 1u);

    // The body names the exercise by seed and ops alone, so the commands shown with answers=1 must
    // be right for those same numbers.
    const auto [right_status, right] =
        served.post("/api/lab/check", {{"seed", 7}, {"ops", 4}, {"answers", full["commands"]}});
    EXPECT_EQ(right_status, 200);
    EXPECT_EQ(right["right"], 4);

    json changed = full["commands"];
    // Answers 0 and 3 stay as they were made, so two of the four remain right.
    changed[1] = "";
    changed[2] = "mkdir /nowhere/x";
    const json wrong = served.post("/api/lab/check", {{"seed", 7}, {"ops", 4}, {"answers", changed}}).second;
    EXPECT_EQ(wrong["right"], 2);
    EXPECT_EQ(wrong["answers"][1]["why"], "no answer");
    EXPECT_FALSE(wrong["answers"][2]["right"]);
    EXPECT_FALSE(wrong["answers"][2]["why"].get<std::string>().empty());
}

TEST(ViewLab, BadRequestsAreRefused) {
    Sample v;
    LabServed served;
    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    for (const Case &c : std::vector<Case>{
             {"/api/lab/exercise?kind=guess", 400, "kind must be what-happened or predict, not 'guess'"},
             {"/api/lab/exercise?kind=predict&ops=0", 400, "ops must be a number of commands from 1 to 100"},
             {"/api/lab/exercise?kind=predict&seed=-1", 400, "seed must be a number from 0 to 4294967295, not '-1'"},
             {"/api/lab/crash", 400, "give the command as ?command=touch /a 3"},
             {"/api/lab/crash/point?run=9&n=0", 404, "no crash run 9 is kept: run it again"},
         }) {
        const auto [status, body] = served.get(c.path);
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(body["error"], c.error) << c.path;
    }
    // A long command is left to simfs-lab: each point would take a start of
    // simfs. rm -r of 30 files makes some 180 writes.
    std::string thirty = "mkdir%20/s";
    // The setup is one query value: commands parted by semicolons, spaces written as %20, from
    // /s/f0 to /s/f29 with one block each.
    for (int k = 0; k < 30; ++k) thirty += ";touch%20/s/f" + std::to_string(k) + "%201";
    const auto [long_status, long_run] = served.get("/api/lab/crash?command=rm%20-r%20/s&setup=" + thirty);
    EXPECT_EQ(long_status, 422);
    // Only the end of the message is compared, so the exact number of writes may change without
    // failing the test.
    EXPECT_NE(long_run["error"].get<std::string>().find(
                  "; the page takes commands of at most 120 writes (30 with reordering): simfs-lab crash runs any"),
              std::string::npos)
        << long_run;
    const json answers = {{"seed", 7}, {"answers", json::array()}};
    // A foreign Origin is refused with 403 before the body matters to the test; the next request
    // has no Origin but gives a string for answers, and gets 400.
    EXPECT_EQ(served.post("/api/lab/check", answers, {{"Origin", "http://evil.example"}}).first, 403);
    EXPECT_EQ(served.post("/api/lab/check", {{"answers", "x"}}).first, 400);
}

TEST(ViewLab, CrashPointsHaveMapsAndTheViewsImageIsUntouched) {
    Sample v;
    const std::string before = read_file("file.sys");
    LabServed served;
    const auto [status, run] = served.get("/api/lab/crash?command=touch%20/a%203");
    ASSERT_EQ(status, 200) << run;
    EXPECT_EQ(run["writes"][0]["what"], "inode bitmap: inode 1 taken");
    ASSERT_EQ(run["points"].size(), run["writes"].size());
    // At least one point must be damaged without the journal; otherwise the clean results with it
    // would prove nothing.
    bool damaged = false;
    for (const json &point : run["points"]) {
        damaged = damaged || !point["without_journal"]["clean"].get<bool>();
        EXPECT_TRUE(point["with_journal"]["clean"]) << point;
    }
    EXPECT_TRUE(damaged);

    // The first point's map: inode 1 taken in the bitmap and named by nothing yet.
    const std::string first = "/api/lab/crash/point?run=" + std::to_string(run["run"].get<int>()) + "&n=0";
    const auto [map_status, map] = served.get(first);
    ASSERT_EQ(map_status, 200);
    // One letter for each inode: 'd' is the root, 'o' is inode 1 with its bit set and no name, '.'
    // is inode 2, still free.
    EXPECT_EQ(map["crashed"]["inodes"]["types"].get<std::string>().substr(0, 3), "do.");
    EXPECT_FALSE(map["crashed"]["findings"].empty());
    EXPECT_EQ(run["points"][0]["with_journal"]["state"], "before");
    // The restart undoes the half-made touch: inode 0 and block 0 alone are in use, and the root
    // holds just its own two entries.
    EXPECT_EQ(map["restarted"]["state"], "inodes 0 | blocks 0 | 0:d/1K/2[b0] | b0: . 0, .. 0");

    // On a copy of the view's image: the sample's /docs is there.
    const json on_image = served.get("/api/lab/crash?command=rm%20/b&on=image").second;
    // /b is a name from the sample, so rm has something to remove only if the run starts from the
    // view's image.
    EXPECT_EQ(on_image["printed"], "");
    EXPECT_FALSE(on_image["writes"].empty());
    EXPECT_EQ(read_file("file.sys"), before);
}

}  // namespace

}  // namespace simfs
