// simfs_view: the page's files and the page made whole.
#include "page_assets.h"

#include <cstring>

#include "page_files.h"

namespace simfs {

namespace view {

namespace {

bool ends_with(const std::string &text, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The page without what only a live server can serve: every part between
// "<!-- live -->" and "<!-- /live -->" (the terminal and the Lab, whose
// routes a snapshot file does not have).
std::string without_live_parts(std::string html) {
    static const std::string begin = "<!-- live -->", end = "<!-- /live -->";
    for (size_t at = html.find(begin); at != std::string::npos; at = html.find(begin, at)) {
        const size_t stop = html.find(end, at);
        if (stop == std::string::npos) break;
        html.erase(at, stop + end.size() - at);
    }
    return html;
}

}  // namespace

std::string page_file(const std::string &name) {
    for (const page::File &file : page::kFiles)
        if (name == file.name) return file.bytes;
    return "";
}

std::string page_type(const std::string &name) {
    if (ends_with(name, ".html")) return "text/html; charset=utf-8";
    if (ends_with(name, ".css")) return "text/css; charset=utf-8";
    if (ends_with(name, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(name, ".md")) return "text/markdown; charset=utf-8";
    return "application/octet-stream";
}

std::string page_with(const std::string &data_script) {
    std::string html = without_live_parts(page_file("index.html"));
    auto put = [&html](const std::string &mark, const std::string &text) {
        const size_t at = html.find(mark);
        if (at != std::string::npos) html.replace(at, mark.size(), text);
    };
    put("<link rel=\"stylesheet\" href=\"style.css\">", "<style>\n" + page_file("style.css") + "</style>");
    const size_t scripts = html.find("<script src=");
    if (scripts != std::string::npos) html.insert(scripts, data_script);
    for (const page::File &file : page::kFiles) {
        const std::string name = file.name;
        if (ends_with(name, ".js"))
            put("<script src=\"" + name + "\"></script>", "<script>\n" + std::string(file.bytes) + "</script>");
    }
    return html;
}

}  // namespace view

}  // namespace simfs
