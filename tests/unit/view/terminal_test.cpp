// The shell terminal of simfs-view --shell, with small programs in place of
// simfs: what is typed reaches the program and its output comes back, a
// program that writes more than is kept costs the page the oldest bytes (and
// the page is told how many), a hang-up reaches the program when the page
// stops asking or the terminal ends, and the routes answer only with the token.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http_connections.h"
#include "support/sample_volume.h"
#include "support/temp_dir.h"
#include "terminal.h"
#include "view_server.h"

namespace simfs {

namespace {

using namespace std::chrono_literals;

// A shell script made executable in the current directory.
std::string script(const std::string &name, const std::string &body) {
    std::ofstream(name) << "#!/bin/sh\n" << body;
    ::chmod(name.c_str(), 0755);
    return "./" + name;
}

// All the output from since on until `until` is in it or the time is up.
std::string output_until(view::ShellTerminal &terminal, const std::string &until, uint64_t since = 0) {
    std::string seen;
    for (int i = 0; i < 50 && seen.find(until) == std::string::npos; ++i) {
        const auto out = terminal.output(since, 200ms);
        seen += out.bytes;
        since = out.from + out.bytes.size();
    }
    return seen;
}

bool ends_within(view::ShellTerminal &terminal, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
        if (!terminal.output(0, 100ms).running) return true;
    return false;
}

TEST(ViewTerminal, TokensAreRandomAndComparedWhole) {
    const std::string token = view::new_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(view::new_token(), token);
    EXPECT_TRUE(view::token_matches(token, token));
    for (const std::string &other : {std::string(), token.substr(0, 31), token + "0", std::string(32, '0'),
                                     token.substr(0, 31) + (token[31] == 'a' ? "b" : "a")})
        EXPECT_FALSE(view::token_matches(other, token)) << other;
}

TEST(ViewTerminal, TypedBytesReachTheProgramThroughTheTerminal) {
    TempDir dir;
    view::ShellTerminal terminal(script("echo.sh", "echo \"TERM=$TERM\"\nread line\necho \"got [$line]\"\n"), ".");
    std::string why;
    ASSERT_TRUE(terminal.start(why)) << why;
    EXPECT_NE(output_until(terminal, "TERM=xterm-256color"), "");
    EXPECT_EQ(terminal.type("mkdir /x\r"), view::ShellTerminal::Typed::taken);
    // The terminal echoes the line and turns \r into the end of a line.
    EXPECT_NE(output_until(terminal, "got [mkdir /x]").find("got [mkdir /x]"), std::string::npos);
    ASSERT_TRUE(ends_within(terminal, 10s));
    EXPECT_EQ(terminal.output(0, 0ms).exit_status, 0);
    EXPECT_EQ(terminal.type("more\r"), view::ShellTerminal::Typed::no_shell);
}

TEST(ViewTerminal, APageThatFallsBehindLosesTheOldestOutputOnly) {
    TempDir dir;
    const size_t written = 3 * view::kTerminalKept;
    view::ShellTerminal terminal(
        script("loud.sh", "head -c " + std::to_string(written) + " /dev/zero | tr '\\0' a\necho end\n"), ".");
    std::string why;
    ASSERT_TRUE(terminal.start(why)) << why;
    ASSERT_TRUE(ends_within(terminal, 20s));
    const auto out = terminal.output(0, 0ms);
    EXPECT_GT(out.from, 0u);  // the page is told that bytes before it are gone
    EXPECT_LE(out.bytes.size(), view::kMostOutputAnswer);
    EXPECT_EQ(out.bytes.find_first_not_of('a'), std::string::npos);
    // Read on to the end: nothing is lost after the first byte kept.
    std::string rest = out.bytes;
    for (uint64_t since = out.from + out.bytes.size();;) {
        const auto more = terminal.output(since, 0ms);
        if (more.bytes.empty()) break;
        rest += more.bytes;
        since = more.from + more.bytes.size();
    }
    EXPECT_GE(rest.size(), view::kTerminalKept);
    EXPECT_EQ(out.from + rest.size(), written + std::string("end\r\n").size());
    EXPECT_EQ(rest.substr(rest.size() - 5), "end\r\n");
}

TEST(ViewTerminal, AHangUpEndsTheShellWhenThePageIsGoneOrTheTerminalEnds) {
    TempDir dir;
    const std::string saving =
        script("saving.sh", "trap 'echo saved > saved.txt; exit 0' HUP\nwhile :; do sleep 0.05; done\n");
    {
        view::ShellTerminal terminal(saving, ".", 1s);
        std::string why;
        ASSERT_TRUE(terminal.start(why)) << why;
        std::this_thread::sleep_for(2500ms);  // no page asks
        EXPECT_FALSE(terminal.output(0, 0ms).running);
        EXPECT_EQ(read_file("saved.txt"), "saved\n");
    }
    ::unlink("saved.txt");
    {
        view::ShellTerminal terminal(saving, ".");
        std::string why;
        ASSERT_TRUE(terminal.start(why)) << why;
        std::this_thread::sleep_for(200ms);
        terminal.end();
        EXPECT_EQ(read_file("saved.txt"), "saved\n");
        // Started again, it is a new shell.
        ASSERT_TRUE(terminal.start(why)) << why;
        EXPECT_TRUE(terminal.output(0, 0ms).running);
    }
}

TEST(ViewTerminal, EveryRouteWantsTheToken) {
    Sample v;
    view::ViewServer server("file.sys");
    view::ShellTerminal terminal(script("cat.sh", "exec cat\n"), ".");
    const std::string token = view::new_token();
    view::add_terminal_routes(server.http(), terminal, token);
    server.refresh();
    const int port = server.bind(0);
    std::thread serving([&] { server.serve(std::chrono::hours(1)); });
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 200 && !client.Get("/api/summary"); ++i) std::this_thread::sleep_for(10ms);

    const httplib::Headers with = {{"X-Simfs-Token", token}};
    for (const httplib::Headers &headers :
         {httplib::Headers{}, httplib::Headers{{"X-Simfs-Token", token.substr(1)}},
          httplib::Headers{{"X-Simfs-Token", token}, {"Origin", "http://evil.example"}}}) {
        EXPECT_EQ(client.Post("/api/terminal/start", headers, "", "text/plain")->status, 403);
        EXPECT_EQ(client.Get("/api/terminal/output?since=0", headers)->status, 403);
        EXPECT_EQ(client.Post("/api/terminal/input", headers, "ls\r", "text/plain")->status, 403);
        EXPECT_EQ(client.Post("/api/terminal/resize?cols=80&rows=24", headers, "", "text/plain")->status, 403);
    }
    EXPECT_EQ(client.Post("/api/terminal/input", with, "x", "text/plain")->status, 409);  // none runs yet
    EXPECT_EQ(client.Post("/api/terminal/start", with, "", "text/plain")->body, R"({"running": true})");
    EXPECT_EQ(client.Post("/api/terminal/resize?cols=1&rows=24", with, "", "text/plain")->status, 400);
    EXPECT_EQ(client.Post("/api/terminal/resize?cols=100&rows=30", with, "", "text/plain")->status, 200);
    EXPECT_EQ(client.Post("/api/terminal/input", with, std::string(view::kMostTyped + 1, 'x'), "text/plain")->status,
              413);
    EXPECT_EQ(client.Post("/api/terminal/input", with, "hello\r", "text/plain")->body, R"({"typed": 6})");
    std::string seen;
    uint64_t since = 0;
    for (int i = 0; i < 20 && seen.find("hello\r\nhello") == std::string::npos; ++i) {
        auto res = client.Get(("/api/terminal/output?since=" + std::to_string(since)).c_str(), with);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("X-Terminal-Running"), "1");
        EXPECT_EQ(std::stoull(res->get_header_value("X-Terminal-From")), since);
        seen += res->body;
        since += res->body.size();
    }
    EXPECT_NE(seen.find("hello\r\nhello"), std::string::npos) << seen;  // the echo, then cat's copy
    terminal.end();
    server.stop();
    serving.join();
}

}  // namespace

}  // namespace simfs
