// simfs_shell, words: see words.h.
#include "shell/words.h"

#include <iomanip>
#include <iostream>

#include "engine/file_system.h"
#include "format/record_display.h"

namespace shell {
namespace {

// The reason a tool gives after the path it names.
const char *reason(Refusal refusal) {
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
        return (o.about_source ? "cp: cannot copy " + quoted(o.source) : "cp: cannot copy into " + quoted(o.path)) +
               ": " + reason(o.refusal);
    }
}

// ln names the link it could not make, even when the source is missing.
std::string ln_words(const Outcome &o) {
    if (o.refusal == Refusal::directory_link) return "ln: " + quoted(o.source) + ": hard link not allowed for directory";
    return "ln: cannot create link " + quoted(o.path) + ": " + reason(o.refusal);
}

std::string line_of(Verb verb, const Outcome &o) {
    switch (verb) {
    case Verb::touch: return "touch: cannot touch " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::mkdir: return "mkdir: cannot create directory " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::rm: return rm_words(o);
    case Verb::cp: return cp_words(o);
    case Verb::ln: return ln_words(o);
    case Verb::cd:
        if (o.refusal == Refusal::invalid_path) return "cd: invalid path";
        return "cd: " + o.path + ": " + reason(o.refusal);
    case Verb::cat: return "cat: " + o.path + ": " + reason(o.refusal);
    case Verb::ls: return "ls: cannot access " + quoted(o.path) + ": " + reason(o.refusal);
    case Verb::stat: return "stat: cannot stat " + quoted(o.path) + ": " + reason(o.refusal);
    }
    return "";
}

const char *type_word(char type) {
    switch (type) {
    case 'd': return " dir ";
    case 'f': return "file ";
    default: return "unkn ";
    }
}

}  // namespace

std::string refusal_words(Verb verb, const Outcome &outcome) {
    return outcome.done() ? "" : line_of(verb, outcome) + "\n";
}

void tell(Verb verb, const Outcome &outcome) {
    if (!outcome.done()) std::cout << line_of(verb, outcome) << std::endl;
}

void ShellNotices::name_cut(const std::string &name) {
    std::cout << "[设置目录项文件名] 文件名过长，filename.size() 为 " << name.size() << "，应小于最大长度 "
              << layout::kMaxNameLength << std::endl;
    std::cout << "[设置目录项文件名] 截断文件名存入：" << name.substr(0, layout::kMaxNameLength) << std::endl;
}

void ShellNotices::image_unreachable() { std::cout << "File open failed" << std::endl; }

Notices &notices() {
    static ShellNotices words;
    return words;
}

void show_listing(FileSystem &fs, const std::string &path) {
    const Outcome outcome = fs.list_dir(path, [](const Dentry &entry, const INode &inode) {
        std::cout << type_word(inode.file_type) << std::setw(2) << inode.link_count << "  " << std::setw(4)
                  << format_size(inode.file_size) << "  " << format_time(inode.create_time) << " "
                  << format_time(inode.modify_time) << "  ";
        if (inode.file_type == 'd')
            std::cout << "\033[1m" << "\033[34m" << entry.name() << "\033[0m";
        else
            std::cout << entry.name();
        std::cout << '\n';
    });
    // One write for the whole listing rather than one per entry.
    if (outcome.done()) std::cout << std::flush;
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
        if (chunk.size() + n > kChunk) write_out();
        chunk.append(bytes, n);
    });
    write_out();
    if (outcome.done()) std::cout << std::endl;
    tell(Verb::cat, outcome);
}

void show_stat(FileSystem &fs, const std::string &path) {
    const Outcome outcome = fs.show_stat(path);
    // The record is read once its heading is out, as "stat" always did.
    if (outcome.done()) std::cout << "File: " << outcome.path << std::endl << fs.inode_record(outcome.id);
    tell(Verb::stat, outcome);
}

void show_summary(const FileSystem &fs) { std::cout << fs.super_block; }

}  // namespace shell
