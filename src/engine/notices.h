// simfs_engine, notices: what the engine has to tell while an operation runs,
// beside the outcome it returns. These are told at the moment they happen,
// because the trace lines around them narrate the same steps. The shell words
// them on standard output (shell/words.cpp); a program that gives none hears
// nothing.
#pragma once

#include <string>

class Notices {
public:
    virtual ~Notices() = default;

    // A name of 30 bytes or more goes into its entry cut to its first 29.
    virtual void name_cut(const std::string &name) { (void)name; }

    // A transfer could not reach the image: it was deleted under the program.
    virtual void image_unreachable() {}

    // The image is held (or there is none to hold yet): told once, before the
    // first line of the start. An image in use is refused before this.
    virtual void image_claimed() {}
};
