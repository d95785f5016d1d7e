cmake_policy(SET CMP0009 NEW)
# Writes xterm.js for the page's terminal as one script, from Debian's
# node-xterm: its CommonJS modules (lib/**/*.js) each wrapped in a function,
# with a loader that runs them as Node would, and Terminal (with the fit
# addon's fit()) set on window. Nothing is fetched, at build or at run time.
#   cmake -DXTERM=/usr/share/nodejs/xterm -DFIT=.../addons/fit/fit.js -DOUT=xterm.js -P bundle_xterm.cmake
file(GLOB_RECURSE modules RELATIVE "${XTERM}/lib" "${XTERM}/lib/*.js")
list(FILTER modules EXCLUDE REGEX "\\.test\\.js$")
list(SORT modules)
set(text "// xterm.js from Debian's node-xterm (MIT licence), bundled by simfs-view's build.\n(function () {\n\"use strict\";\nvar sources = {};\n")
function(add_module id path)
  file(READ "${path}" source)
  string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" source "${source}")
  string(APPEND text "sources[\"${id}\"] = function (require, module, exports) {\n${source}\n};\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()
foreach(module ${modules})
  string(REGEX REPLACE "\\.js$" "" id "${module}")
  add_module("${id}" "${XTERM}/lib/${module}")
endforeach()
add_module("addons/fit/fit" "${FIT}")
string(APPEND text [=[
var loaded = {};
function resolve(from, name) {
  var parts = from.split("/");
  parts.pop();
  name.split("/").forEach(function (part) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  });
  return parts.join("/");
}
function load(id) {
  if (loaded[id]) return loaded[id].exports;
  if (!sources[id]) throw new Error("xterm bundle: no module " + id);
  var module = { exports: {} };
  loaded[id] = module;
  sources[id](function (name) { return load(resolve(id, name)); }, module, module.exports);
  return module.exports;
}
window.Terminal = load("public/Terminal").Terminal;
load("addons/fit/fit").apply(window.Terminal);
})();
]=])
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
