// simfs_view: checks and answers shared by the routes that act for a page.
#include "request_guard.h"

#include <nlohmann/json.hpp>

namespace simfs {

namespace view {

bool same_origin(const httplib::Request &req) {
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

void send_json_text(httplib::Response &res, const std::string &text) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "application/json; charset=utf-8");
}

void send_json_error(httplib::Response &res, int status, const std::string &message) {
    res.status = status;
    send_json_text(res,
                   nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace view

}  // namespace simfs
