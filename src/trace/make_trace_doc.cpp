// simfs-trace-doc: writes docs/trace.md, made from the table of steps, to
// standard output ("cmake --build build --target trace-doc" puts it in place).
#include <iostream>

#include "trace/steps_doc.h"

namespace simfs {

int trace_doc_main() {
    std::cout << trace::document();
    return std::cout.good() ? 0 : 1;
}

}  // namespace simfs

int main() { return simfs::trace_doc_main(); }
