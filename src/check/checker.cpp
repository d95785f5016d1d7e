// Image checker (to be filled in).
#include "check/checker.h"

namespace check {

Report check_image(const std::string &) { return {}; }

Report repair_image(const std::string &path) { return check_image(path); }

}  // namespace check
