// simfs_view: checks and answers shared by the routes that act for a page: the Lab's,
// which run jobs, and the terminal's, which type into a shell.
#pragma once

#include <httplib.h>

#include <string>

namespace simfs {

namespace view {

// A request that a browser sent from a page of this server, or from no page
// at all: its Origin, when it has one, names the host it was sent to. A page
// of another site may still send a form or a script's request to 127.0.0.1;
// its Origin gives it away.
bool same_origin(const httplib::Request &req);

void send_json_text(httplib::Response &res, const std::string &text);
// {"error": message} with the status.
void send_json_error(httplib::Response &res, int status, const std::string &message);

}  // namespace view

}  // namespace simfs
