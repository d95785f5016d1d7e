// simfs-view [IMAGE] [--port N]: shows a simfs image, by default "file.sys",
// in a web page at http://127.0.0.1:N/ (default port 8080), live while a
// simfs shell works on it. simfs-view --shell [IMAGE] also runs that shell,
// in a terminal in the page, reached only at the address with the token it
// prints. simfs-view --snapshot OUT.html [IMAGE] writes the same page for the
// image as it is now into one self-contained file.
//
// The image is only ever opened read-only. Exit status: 0 after Ctrl-C or a
// snapshot written, 2 for a wrong command line, a port that cannot be bound
// (with the cause and the way out) or a snapshot that cannot be written.
#include <malloc.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "cli/about.h"
#include "http_connections.h"
#include "lab_routes.h"
#include "terminal.h"
#include "view_server.h"

namespace simfs {

namespace {

const cli::About kAbout = {
    "simfs-view", "usage: simfs-view [IMAGE] [--port N] [--shell]\n       simfs-view --snapshot OUT.html [IMAGE]",
    "Shows the simfs image IMAGE (default file.sys) in a web page on 127.0.0.1,\n"
    "following the changes a simfs shell makes to it. The image is only read.\n"
    "  --port N           serve on port N (default 8080; 0 picks a free one)\n"
    "  --shell            also run simfs on IMAGE in a terminal in the page, reached\n"
    "                     only at the address printed, which holds a secret token\n"
    "  --snapshot OUT     write the page for the image as it is now to OUT and stop\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "Exit status: 0 after Ctrl-C or a snapshot written, 2 a wrong command line, a\n"
    "port that cannot be bound or a snapshot that cannot be written. See simfs-view(1)."};

int usage_error(const std::string &message) { return cli::usage_error(kAbout, message, std::cout); }

struct Options {
    std::string image = "file.sys";
    int port = 8080;
    std::string snapshot;  // "" to serve
    bool shell = false;
};

// Returns -1 when the options are good, else the exit status.
int parse(int argc, char **argv, Options &options) {
    bool have_image = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const cli::Asked asked = cli::asked(arg);
        if (asked != cli::Asked::nothing) return cli::answer(kAbout, asked);
        if (arg == "--shell") {
            options.shell = true;
            continue;
        }
        if (arg == "--port" || arg == "--snapshot") {
            if (i + 1 == argc) return usage_error(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--snapshot") {
                options.snapshot = value;
                continue;
            }
            char *end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535)
                return usage_error("not a port: '" + value + "'");
            options.port = static_cast<int>(port);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else if (have_image) {
            return usage_error("one image at a time");
        } else {
            options.image = arg;
            have_image = true;
        }
    }
    if (options.shell && !options.snapshot.empty()) return usage_error("--shell serves a page; --snapshot writes one");
    const size_t slash = options.image.rfind('/');
    if (options.shell && options.image.substr(slash == std::string::npos ? 0 : slash + 1) != "file.sys")
        return usage_error("--shell runs simfs, which works on the file.sys of its directory: '" + options.image +
                           "' is not named file.sys");
    return -1;
}

// The end of the line for a port that cannot be bound: the host's reason,
// as its words read within a line, and the way out.
std::string listen_failure(int error) {
    std::string why = error != 0 ? std::strerror(error) : "";
    if (!why.empty()) why = ": " + std::string(1, static_cast<char>(std::tolower(why[0]))) + why.substr(1);
    return why + "; try --port 0";
}

int write_snapshot(const Options &options) {
    const std::string html = view::snapshot_html(options.image);
    std::ofstream out(options.snapshot, std::ios::binary | std::ios::trunc);
    out << html;
    out.close();
    if (!out) {
        std::cout << "simfs-view: cannot write '" << options.snapshot << "'" << std::endl;
        return 2;
    }
    std::cout << "simfs-view: wrote " << options.snapshot << " (" << html.size() << " bytes)" << std::endl;
    return 0;
}

// Ctrl-C and SIGTERM are taken by a thread of their own, which stops the
// server from outside any signal handler.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

// --shell: a simfs in the image's directory, its routes behind a new token,
// which the address printed ends with.
bool start_terminal(const Options &options, view::ViewServer &server, std::unique_ptr<view::ShellTerminal> &terminal,
                    std::string &address_end) {
    const std::string simfs = view::find_simfs();
    if (simfs.empty()) {
        std::cout << "simfs-view: --shell needs simfs, beside simfs-view or on the PATH" << std::endl;
        return false;
    }
    const size_t slash = options.image.rfind('/');
    terminal = std::make_unique<view::ShellTerminal>(
        simfs, slash == std::string::npos ? "." : options.image.substr(0, slash + (slash == 0 ? 1 : 0)));
    terminal->hold_input_until([&server] { return server.hears_image(); });
    const std::string token = view::new_token();
    view::add_terminal_routes(server.http(), *terminal, token);
    address_end = "/?token=" + token;
    return true;
}

// Listening fails for an image not there yet (it listens once it is),
// and beside another view of the same image, which hears its commands.
void listen_for_stories(view::ViewServer &server) {
    const std::string absence = server.absence();
    if (!absence.empty()) std::cout << "simfs-view: " << absence << std::endl;
    std::string why;
    if (absence.empty() && !server.listen_for_stories(why))
        std::cout << "simfs-view: " << why << "; this one shows the changes without the commands that made them"
                  << std::endl;
}

}  // namespace

int view_main(int argc, char **argv) {
    // The follower and the threads that answer requests each build models
    // and documents: with an arena of its own each, the memory one frees
    // stays its own, and the view's peak grows by an arena per thread.
    mallopt(M_ARENA_MAX, 1);
    Options options;
    const int status = parse(argc, argv, options);
    if (status >= 0) return status;
    if (!options.snapshot.empty()) return write_snapshot(options);

    const sigset_t stop_signals = block_stop_signals();

    view::ViewServer server(options.image);
    view::LabRoutes lab(server.http(), [&server] { return view::image_of(*server.state()); });
    std::unique_ptr<view::ShellTerminal> terminal;
    std::string address_end = "/";
    if (options.shell && !start_terminal(options, server, terminal, address_end)) return 2;
    const int port = server.bind(options.port);
    if (port < 0) {
        std::cout << "simfs-view: cannot listen on 127.0.0.1:" << options.port << listen_failure(server.bind_error())
                  << std::endl;
        return 2;
    }
    server.refresh();
    std::cout << "simfs-view: showing " << options.image << (terminal ? " with a shell" : "")
              << " at http://127.0.0.1:" << port << address_end << " (Ctrl-C stops)" << std::endl;
    listen_for_stories(server);
    std::thread stopper([&] {
        int number = 0;
        sigwait(&stop_signals, &number);
        if (terminal) terminal->end();  // the shell saves the volume first
        server.stop();
    });
    server.serve();
    if (terminal) terminal->end();
    // The stopper has returned if a signal stopped the server; otherwise wake it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    std::cout << "simfs-view: stopped" << std::endl;
    return 0;
}

}  // namespace simfs

int main(int argc, char **argv) { return simfs::view_main(argc, argv); }
