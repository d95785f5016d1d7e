# Writes a header that holds the page's files as byte arrays, so that the
# server answers from its own memory and no request reads a host file.
#   cmake -DOUT=page_files.h -DFILES="a.html|b.css" -P embed_page.cmake
# Each file is page::<name as an identifier>, and page::kFiles lists them all
# by name, in the order given.
set(text "// Generated from tools/simfs-view/page by embed_page.cmake; do not edit.\n#pragma once\n\n#include <cstddef>\n\nnamespace page {\n")
set(table "struct File {\n    const char *name;\n    const char *bytes;\n};\ninline const File kFiles[] = {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file ${FILES})
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "inline const unsigned char ${id}_bytes[] = {${bytes}0};\n")
  string(APPEND text "inline const char *const ${id} = reinterpret_cast<const char *>(${id}_bytes);\n")
  string(APPEND table "    {\"${name}\", ${id}},\n")
endforeach()
string(APPEND table "};\n")
string(APPEND text "${table}}  // namespace page\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
