// simfs_trace: the page docs/trace.md, made from the table of steps, so that
// the page and the English the trace prints never differ.
#pragma once

#include <string>
#include <vector>

namespace simfs {

namespace trace {

// The whole text of docs/trace.md.
std::string document();

// Tags of steps that the page's table of tags does not explain; none, when it is whole.
std::vector<std::string> undocumented_tags();

}  // namespace trace

}  // namespace simfs
