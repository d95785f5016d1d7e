// The page's files, compiled into the program (tools/simfs-view/page): one
// HTML file, its style sheet, and one script per part of the page; a part is
// added by adding its script to the page's folder, to CMakeLists.txt and to
// index.html.
#pragma once

#include <string>

namespace simfs {

namespace view {

// The text of the page's file with this name ("index.html", "core.js"); ""
// for a name that is none of them.
std::string page_file(const std::string &name);
// Its media type, from the end of its name.
std::string page_type(const std::string &name);

// The page as one file: the style sheet and every script inlined, and
// data_script (a <script> element) before the scripts.
std::string page_with(const std::string &data_script);

}  // namespace view

}  // namespace simfs
