// The scripts and styles of the page's terminal and Lab, served from the
// program's memory as the rest of the page is.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace view {

void add_panel_files(httplib::Server &http);

// The page without what only a live server can serve: every part between
// "<!-- live -->" and "<!-- /live -->" (the terminal and the Lab, whose
// routes a snapshot file does not have).
std::string without_live_parts(std::string html);

}  // namespace view
