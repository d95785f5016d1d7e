// Image checker: verifies every invariant of a simfs volume, read-only unless
// asked to repair.
#pragma once

#include <string>
#include <vector>

namespace check {

struct Report {
    bool unreadable = false;            // the image could not be read at all
    std::vector<std::string> problems;  // one line per problem
    std::vector<std::string> repairs;   // what a repair changed, one line each
};

// Checks the image at path; never writes.
Report check_image(const std::string &path);

// Repairs what has one sound repair, then checks again; the report is that of
// the second check, with the repairs made.
Report repair_image(const std::string &path);

}  // namespace check
