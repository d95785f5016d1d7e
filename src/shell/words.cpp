// simfs_words, words: see words.h.
#include "shell/words.h"

#include <cstdio>
#include <iostream>

#include "engine/file_system.h"
#include "format/record_display.h"
#include "trace/trace.h"

namespace simfs {

namespace shell {
namespace {

// The reason a tool gives after the path it names.
const char *reason(Refusal refusal) {
    // Refusals that get a sentence of their own, such as root_directory, into_itself,
    // directory_link and invalid_path, have no text here. The callers must pick those out first,
    // or their line would end right after the colon.
    switch (refusal) {
    case Refusal::no_such_file: return "No such file or directory";
    case Refusal::exists: return "File exists";
    case Refusal::is_directory: return "Is a directory";
    case Refusal::not_a_directory: return "Not a directory";
    case Refusal::no_inode: return "No available inode";
    case Refusal::no_block: return "No available block";
    case Refusal::directory_full: return "No space left on device";
    case Refusal::too_many_links: return "Too many links";
    default: return "";
    }
}

std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The first three refusals have fixed sentences without the path. A refused directory gives two
// lines, so the result can hold a line break inside, but never one at its end.
std::string rm_words(const Outcome &o) {
    switch (o.refusal) {
    case Refusal::root_directory: return "rm: cannot remove root directory";
    case Refusal::working_directory: return "rm: cannot remove current working directory";
    case Refusal::dot_entry: return "rm: cannot remove '.' or '..'";
    case Refusal::is_directory:
        return "rm: cannot remove " + quoted(o.path) + ": Is a directory\nrm: use 'rm -r' to remove a directory";
    default: return "rm: cannot remove " + quoted(o.path) + ": " + reason(o.refusal);
    }
}

std::string cp_words(const Outcome &o) {
    switch (o.refusal) {
    case Refusal::is_directory:
        return "cp: cannot copy " + quoted(o.source) + ": Is a directory\ncp: use 'cp -r' to copy a directory";
    case Refusal::into_itself:
        return "cp: cannot copy a directory, " + quoted(o.source) + ", into itself, " + quoted(o.path);
    default:
        // about_source tells which of the two paths the refusal concerns. With source "a" and
        // no_such_file this gives "cp: cannot copy 'a': No such file or directory"; when it is
        // false, with path "b" and no_block, "cp: cannot copy into 'b': No available block".
        return (o.about_source ? "cp: cannot copy " + quoted(o.source) : "cp: cannot copy into " + quoted(o.path)) +
               ": " + reason(o.refusal);
    }
}

// ln names the link it could not make, even when the source is missing.
std::string ln_words(const Outcome &o) {
    // The one case that names the source, since the fault lies in what it is and not in the link
    // to be made.
    if (o.refusal == Refusal::directory_link)
        return "ln: " + quoted(o.source) + ": hard link not allowed for directory";
    return "ln: cannot create link " + quoted(o.path) + ": " + reason(o.refusal);
}

// Expects a refused outcome: a done one has no words here, so callers test done() first. The text
// has no closing line break; each caller adds its own.
std::string line_of(Verb verb, const Outcome &o) {
    switch (verb) {
    case Verb::touch: return "touch: cannot touch " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::mkdir: return "mkdir: cannot create directory " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::rm: return rm_words(o);
    case Verb::cp: return cp_words(o);
    case Verb::ln: return ln_words(o);
    case Verb::cd:
        // Names no path, unlike the other refusals of cd.
        if (o.refusal == Refusal::invalid_path) return "cd: invalid path";
        return "cd: " + o.path + ": " + reason(o.refusal);
    case Verb::cat: return "cat: " + o.path + ": " + reason(o.refusal);
    case Verb::ls: return "ls: cannot access " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::stat: return "stat: cannot stat " + quoted(o.path) + ": " + reason(o.refusal);
    }
    // Reached only by a value without a case above. Leaving out a default lets a compiler warn
    // when a new Verb is not handled.
    return "";
}

// Each word is five characters wide, blanks included, so the columns after it in a listing line
// up.
const char *type_word(char type) {
    switch (type) {
    case 'd': return " dir ";
    case 'f': return "file ";
    default: return "unkn ";
    }
}

}  // namespace

// Gives the same words as tell, closed by a line break, but neither prints them nor passes them to
// RefusalsHeard.
std::string refusal_words(Verb verb, const Outcome &outcome) {
    return outcome.done() ? "" : line_of(verb, outcome) + "\n";
}

// Can be called after every operation, since a done outcome prints nothing. A command with several
// operands calls it once for each, so "mkdir a b" with both refused prints and notes two separate
// messages.
void tell(Verb verb, const Outcome &outcome) {
    if (outcome.done()) return;
    const std::string lines = line_of(verb, outcome);
    std::cout << lines << std::endl;
    RefusalsHeard::note(lines);
}

// For refusals that come with no Outcome, such as an unknown command or a wrong number of words.
// Pass the text without a closing line break: printing and noting each add one.
void refuse(const std::string &lines) {
    std::cout << lines << std::endl;
    RefusalsHeard::note(lines);
}

namespace {
// The object that collects refusals now, or null when none does. It is not owned; the destructor
// clears it so that note never writes to an object that is gone.
RefusalsHeard *listening = nullptr;
}

// Collectors do not nest: a new one takes over from an earlier one, and the end of either stops
// the listening. Keep one alive at a time, as execute_line does with its one Telling per line.
RefusalsHeard::RefusalsHeard() { listening = this; }

RefusalsHeard::~RefusalsHeard() { listening = nullptr; }

// Text adds up over a whole line of input. Telling reads it at the end: if the command did not
// fail as a whole, empty text means done and any text means refused. With nobody listening the
// words are only printed.
void RefusalsHeard::note(const std::string &lines) {
    if (listening != nullptr) listening->lines_ += lines + "\n";
}

// The journal's name is used by undone, foreign and foreign_older only; the other steps ignore it.
std::string start_words(Notices::Start step, const std::string &journal) {
    switch (step) {
    case Notices::Start::creating: return "[Init] File system does not exist, creating ...";
    case Notices::Start::created: return "[Init] File system created successfully!";
    case Notices::Start::loading: return "[Init] File system already exists, loading ...";
    case Notices::Start::undone: return "[Init] An unfinished command was undone from " + journal;
    case Notices::Start::foreign:
        return "[Init] " + journal + " belongs to another image; it is left alone and commands are not journalled";
    case Notices::Start::foreign_older:
        return "[Init] " + journal +
               " was written by an older simfs for another image file; it is left alone and commands are not "
               "journalled";
    case Notices::Start::loaded: return "[Init] File system loaded successfully!";
    }
    return "";
}

// r.why is set into the middle of a sentence, so its wording must fit each place: after the
// image's name it has to read on as a predicate, in brackets as a cause, and for journal_refused
// it opens the sentence.
std::string refusal_words(const VolumeRefused &r) {
    using Reason = VolumeRefused::Reason;
    switch (r.reason) {
    case Reason::not_an_image: return "[Init] " + r.image + " " + r.why + "; it is left untouched";
    case Reason::absent: return "[Init] " + r.image + " does not exist";
    case Reason::not_created:
        return "[Init] " + r.image + " could not be created (" + r.why + "); nothing was left behind";
    case Reason::journal_refused: return "[Init] " + r.why + "; it and " + r.image + " are left untouched";
    case Reason::not_played_back:
        return "[Init] " + r.journal + " could not be played back (" + r.why + "); both files are left as they are";
    // Shows the counts found beside the largest ones the layout allows, so the reader can see
    // which is out of range.
    case Reason::not_a_volume:
        return "[Init] " + r.image + " is not a simfs volume: its super block counts " + std::to_string(r.data_blocks) +
               " data blocks and " + std::to_string(r.inodes) + " inodes (at most " +
               std::to_string(layout::kDataBlocks) + " and " + std::to_string(layout::kInodeCount) +
               "); it is left untouched";
    case Reason::unfinished:
        return "[Init] " + r.journal + " holds an unfinished command; start simfs on " + r.image + " once to undo it";
    }
    return "";
}

// Only 1 takes the singular: 1 gives "1 file removed while open was freed", 2 gives "2 files
// removed while open were freed", and 0 would read as a plural too.
std::string freed_words(size_t files) {
    return "[Init] " + std::to_string(files) +
           (files == 1 ? " file removed while open was freed" : " files removed while open were freed");
}

// The image's name appears twice, the second time inside the repair command, so that it can be
// copied as it stands.
std::string damaged_words(const std::string &image, size_t problems) {
    return "[Init] " + image + " is damaged (" + std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
           " found): opened read-only; simfs-check -y " + image + " repairs it";
}

std::string replaced_words(const std::string &image) {
    return "[Init] " + image + " was replaced by another file; loading it as at start";
}

std::string exit_words(bool saved) {
    return saved ? "[Exit] File system metadata saved, exit successfully!"
                 : "[Exit] File system metadata could not be saved!";
}

void ShellNotices::start(Start step, const std::string &journal) {
    std::cout << start_words(step, journal) << std::endl;
}
void ShellNotices::removed_open_files_freed(size_t files) { std::cout << freed_words(files) << std::endl; }
void ShellNotices::damaged(const std::string &image, size_t problems) {
    std::cout << damaged_words(image, problems) << std::endl;
}
void ShellNotices::replaced(const std::string &image) { std::cout << replaced_words(image) << std::endl; }
void ShellNotices::reload_refused(const VolumeRefused &refused) { std::cout << refusal_words(refused) << std::endl; }
void ShellNotices::shut_down(bool saved) { std::cout << exit_words(saved) << std::endl; }

// The long-name notice is in the trace's language (SIMFS_TRACE=en: English),
// with the trace on or off.
void ShellNotices::name_cut(const std::string &name) {
    const trace::Language language = trace::language_of_environment();
    // The first message gives the full length and the limit, the second the part of the name that
    // fits. Both count bytes of the string.
    std::cout << trace::words_of(trace::Step::name_too_long, language, name.size(), layout::kMaxNameLength)
              << std::flush;
    std::cout << trace::words_of(trace::Step::name_cut, language, name.substr(0, layout::kMaxNameLength)) << std::flush;
}

void ShellNotices::image_unreachable() { std::cout << "File open failed" << std::endl; }

// Made at the first call and shared by all callers. It is a plain ShellNotices, so it lacks the
// screen clearing and banner that StartingShell adds when the image is claimed.
Notices &notices() {
    static ShellNotices words;
    return words;
}

void show_listing(FileSystem &fs, const std::string &path) {
    // Each line is made whole, then written at once.
    std::string line;
    // The lambda runs once per listed entry and reuses the same string, whose storage usually
    // serves for the next entry without a new allocation.
    const Outcome outcome = fs.list_dir(path, [&line](const Dentry &entry, const INode &inode) {
        char counts[48];
        // Pads the link count to two places and the size to four: a count of 2 and a size text of
        // "12K" give " 2   12K  ". Wider values push the columns out, and snprintf cuts the text
        // at the buffer's end.
        std::snprintf(counts, sizeof counts, "%2d  %4s  ", inode.link_count, format_size(inode.file_size).c_str());
        line.assign(type_word(inode.file_type)).append(counts);
        line.append(format_time(inode.create_time)).append(" ").append(format_time(inode.modify_time)).append("  ");
        if (inode.file_type == 'd')
            line.append("\033[1m\033[34m").append(entry.name()).append("\033[0m");
        else
            line.append(entry.name());
        line.push_back('\n');
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    });
    // One write for the whole listing rather than one per entry.
    if (outcome.done()) std::cout << std::flush;
    // Adds nothing after a good listing; a refusal is printed and flushed here.
    tell(Verb::ls, outcome);
}

void show_file(FileSystem &fs, const std::string &path) {
    // The content goes out 64 KiB at a time, not a buffer of standard output
    // (4 KiB) at a time: a reader at the other end of a pipe is woken a
    // sixteenth as often.
    constexpr size_t kChunk = 64 * 1024;
    std::string chunk;
    chunk.reserve(kChunk);
    auto write_out = [&chunk] {
        std::cout.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.clear();
    };
    const Outcome outcome = fs.print_file(path, [&](const char *bytes, size_t n) {
        // Empties the chunk before a piece that would not fit: with 60 KiB held and 8 KiB coming,
        // the 60 go out and the 8 start the next chunk. A single piece above 64 KiB is still taken
        // whole, and the string grows for it.
        if (chunk.size() + n > kChunk) write_out();
        chunk.append(bytes, n);
    });
    // Sends what is left below a full chunk. It must come before tell, so that content already
    // handed over appears ahead of any refusal.
    write_out();
    // Ends the output with a line break even for an empty file or one that has its own, so the
    // prompt starts on a fresh line.
    if (outcome.done()) std::cout << std::endl;
    tell(Verb::cat, outcome);
}

void show_stat(FileSystem &fs, const std::string &path) {
    // The outcome carries the id that inode_record needs; it is used only when the outcome is
    // done.
    const Outcome outcome = fs.show_stat(path);
    // The record is read once its heading is out, as "stat" always did.
    if (outcome.done()) std::cout << "File: " << outcome.path << std::endl << fs.inode_record(outcome.id);
    tell(Verb::stat, outcome);
}

// Adds no line break or flush of its own; the summary's text is sent as it comes.
void show_summary(const FileSystem &fs) { std::cout << fs.summary(); }

}  // namespace shell

}  // namespace simfs
