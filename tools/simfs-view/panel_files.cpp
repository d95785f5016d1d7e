// The page's terminal and Lab: their files.
#include "panel_files.h"

#include <httplib.h>

#include "page_files.h"

namespace view {

// Registers one GET route for each script and style sheet of the terminal and the Lab, answered
// from constants compiled into the program, and cuts the marked live parts out of a page's HTML.
void add_panel_files(httplib::Server &http) {
    struct File {
        const char *path, *content, *type;
    };
    // The handler copies `file`, since this list is gone after the loop, long before a request
    // comes.
    for (const File &file : {File{"/lab.js", page::lab_js, "text/javascript; charset=utf-8"},
                             File{"/lab.css", page::lab_css, "text/css; charset=utf-8"},
                             File{"/terminal.js", page::terminal_js, "text/javascript; charset=utf-8"},
                             File{"/xterm.js", page::xterm_js, "text/javascript; charset=utf-8"},
                             File{"/xterm.css", page::xterm_css, "text/css; charset=utf-8"}})
        http.Get(file.path, [file](const httplib::Request &, httplib::Response &res) {
            res.set_content(file.content, file.type);
        });
}

std::string without_live_parts(std::string html) {
    static const std::string begin = "<!-- live -->", end = "<!-- /live -->";
    // The search resumes at `at`, where the text after the erased part now lies: "a<!-- live
    // -->b<!-- /live -->c" becomes "ac". A begin mark with no end mark leaves the rest in place.
    for (size_t at = html.find(begin); at != std::string::npos; at = html.find(begin, at)) {
        const size_t stop = html.find(end, at);
        if (stop == std::string::npos) break;
        html.erase(at, stop + end.size() - at);
    }
    return html;
}

}  // namespace view
