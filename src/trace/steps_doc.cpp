// simfs_trace: docs/trace.md, made from the table of steps (steps.h) and the
// explanation of each tag below.
#include "trace/steps_doc.h"

#include <sstream>
#include <string>

#include "trace/steps.h"

namespace simfs {

namespace trace {
namespace {

// What a tag marks and which commands print it.
struct TagRow {
    // This is compared byte for byte with the trimmed tag of each step, so a spelling that differs
    // from steps.h gathers no steps.
    const char *tag;  // without the space that follows it in a line
    const char *in_english;
    const char *marks;
    const char *printed_by;
};

// Row order sets the order of both the Markdown table and the sections under "Every step". Each
// text goes into a table cell as it stands, so a `|` or a line break in one would split the row. A
// tag that steps use but that has no row here, other than kNoticeTag, is left out of the page;
// undocumented_tags() reports it.
const TagRow kTags[] = {
    {"[初始化根目录]", "init root directory", "the root directory is made: inode 0, block 0, its `.` and `..`",
     "the start on a new image; `erase` (whose trace is discarded)"},
    {"[保存 Inode]", "save inode", "a fresh inode record is written to its slot of the inode table",
     "`touch`, `mkdir`, `cp`; the start on a new image"},
    {"[可用 INode 申请]", "request free inode", "the lowest free inode is taken from the inode bitmap",
     "`touch`, `mkdir`, `cp`; the start on a new image"},
    {"[可用块申请]", "request free block", "the lowest free block is taken from the block bitmap",
     "`touch`, `mkdir`, `cp`, and `ln` when a directory grows; the start on a new image"},
    {"[写入 INode 块地址]", "write block addresses",
     "a file's block list is stored: the direct addresses, then the single- and double-indirect address blocks",
     "`touch`, `cp`"},
    {"[获取间接地址块列表]", "list address blocks", "the address blocks (not the data blocks) of an inode are listed",
     "`rm`, `cp`"},
    {"[读取目录项]", "read entries", "the entries of a directory are read, block by block",
     "every command that takes a path, and `ls`"},
    {"[新增目录项]", "add entry",
     "an entry goes into the first free slot; a directory with no free slot grows by a block",
     "`touch`, `mkdir`, `cp`, `ln`"},
    {"[删除目录项]", "remove entry", "an entry is cleared, and the link counts it held go down", "`rm`"},
    {"[查找 Inode]", "look up inode", "a path, or a name in one directory, is resolved to an inode",
     "every command that takes a path"},
    {"[初始化工作目录]", "init working directory", "the working directory is set to `/`", "the start; `erase`"},
    {"[获取绝对路径]", "make path absolute", "a typed path is joined to the working directory and folded",
     "every command that takes a path, and `ls`"},
    {"[路径分割]", "split path", "a path is cut into its components", "every command that takes a path"},
    {"[切换工作目录]", "change directory", "the working directory changes", "`cd`"},
    {"[加载文件]", "load file", "a file's content is read from its blocks", "`cat`"},
    {"[创建文件]", "create file", "the checks and steps of making a file", "`touch`, `cp`"},
    {"[创建目录]", "create directory", "the checks and steps of making a directory", "`mkdir`, `cp -r`"},
    {"[删除文件/目录]", "remove file or directory", "the command-level checks of a removal", "`rm`"},
    {"[删除文件]", "remove file", "a file's entry is removed; at link count 0 its blocks and inode are freed",
     "`rm`, `rm -r`"},
    {"[删除目录]", "remove directory", "a directory is removed with everything under it", "`rm -r`"},
    {"[复制文件/目录]", "copy file or directory", "the checks and steps of a copy", "`cp`"},
    {"[统计 Inode 数量]", "count inodes", "the inodes a copy needs are counted before anything is taken", "`cp`"},
    {"[统计块数量]", "count blocks", "the blocks a copy needs are counted before anything is taken", "`cp`"},
    {"[硬链接]", "hard link", "a file gets a second name", "`ln`"},
};

// The long-name notice is not a trace line: it has no row above, only its steps.
const char *const kNoticeTag = "[设置目录项文件名]";

// The text says "this table", so document() must write the tag table straight after it. The
// closing empty line sets the table apart from the paragraph.
const char *const kIntroduction =
    "# The debug trace, in English\n"
    "\n"
    "Started as `build/simfs d` (or `debug`), the shell narrates each internal step\n"
    "on standard output, between its ordinary output. Most trace lines begin with a\n"
    "bracketed step tag in Chinese; this table gives each tag in English, the step\n"
    "it marks and the commands that print it. The same table is in the help of\n"
    "`simfs-view`'s page.\n"
    "\n"
    "With `SIMFS_TRACE=en` in the environment (`SIMFS_TRACE=en build/simfs d`) every\n"
    "line of the trace is printed in English: the tag first, as it is, then the\n"
    "English text of its step (listed below, under \"Every step\") with the same\n"
    "values. A directory entry's record then reads `Dentry Info`, and the long-name\n"
    "notice `[设置目录项文件名]` is in English too, with the trace on or off.\n"
    "Without `SIMFS_TRACE=en` every byte is printed as it always was.\n"
    "\n";

// Neighbouring literals with no `\n` between them join, so each bullet is a single line of the
// page.
const char *const kLinesWithoutTag =
    "Lines without a tag:\n"
    "\n"
    "- `用户输入：LINE，分割结果：[WORDS]` (\"user input: …, split into: […]\"): the shell's echo of every line "
    "read, with the words it split it into.\n"
    "- The bitmaps of `bitmap` (`bm`): every byte of the block bitmap, then of the inode bitmap, as signed "
    "decimals. `simfs-view` shows the same bits one by one.\n"
    "- Records in their display forms (`INode Info`, `SuperBlock Info`, `目录项信息`, \"entry info\"), and lists "
    "such as `[5, 6, 7]` of block ids.\n"
    "\n"
    "Four bracketed prefixes are ordinary output, printed with the trace off too:\n"
    "`[Init]`, `[Exit]`, `[Erase]`, and `[设置目录项文件名]` (\"set entry name\"),\n"
    "which says that a name longer than 29 bytes was cut.\n"
    "\n";

// This explains the layout that write_steps_of() and one_line() produce, with the arrow and the ⏎
// mark, so a change to either function must be matched here.
const char *const kEveryStep =
    "## Every step\n"
    "\n"
    "Each line the trace can print is one step of one table, in `src/trace/steps.h`,\n"
    "from which this page is made (`cmake --build build --target trace-doc`\n"
    "writes it again). Each step below shows its name, the text the trace prints and,\n"
    "after the arrow, the same step in English. A name in braces, such as `{block}`,\n"
    "stands for a value, the same in both languages. Every text ends with a line\n"
    "break, except a bare record (`record`), whose display form ends with its own;\n"
    "`record_line` is a record and then an empty line. ⏎ marks a line break inside a\n"
    "text. The stories that `simfs` and `simfs-mount` tell a\n"
    "watching `simfs-view` carry the same steps, with the same names.\n"
    "\n";

// Drops at most one space, turning "[硬链接] " into "[硬链接]", the spelling kTags uses. An empty tag
// stays empty and so serves as the key of the untagged steps.
std::string without_tag_space(const char *tag) {
    std::string text = tag;
    // back() on an empty string is undefined, hence the test before it.
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A text on one line: its last line break dropped, the others marked.
std::string one_line(const std::string &text) {
    // For example, "a\nb\n" becomes "a ⏎ b", and "a\n\n" becomes "a ⏎ " because only the final
    // break is dropped. A raw break would split the list item the text goes into.
    std::string out;
    // Going byte by byte leaves the Chinese text whole, since no byte of a multi-byte UTF-8
    // character equals a line break.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            out += text[i];
        else if (i + 1 < text.size())
            out += " ⏎ ";
    }
    return out;
}

// Scans the whole of kSteps on each call, so a tag's steps come out in table order even when their
// rows are not adjacent. The tag must come without its space; "" picks the steps that have none.
void write_steps_of(std::ostream &out, const std::string &tag) {
    for (const StepRow &row : kSteps) {
        if (without_tag_space(row.tag) != tag) continue;
        // The original is shown with its tag, as the trace prints it; the English goes without,
        // since the section's heading has the tag. The std::string is needed because two character
        // pointers cannot be added.
        out << "- `" << row.name << "`: `" << one_line(row.tag + std::string(row.original)) << "`\n"
            << "  → " << one_line(row.english) << "\n";
    }
    // Written even when no step matched: it parts the section from the next heading, and
    // document() counts on it at the end of the page.
    out << "\n";
}

}  // namespace

// The sections cover each step exactly once as long as kTags holds no tag twice and
// undocumented_tags() returns nothing.
std::string document() {
    std::ostringstream out;
    out << kIntroduction;
    out << "| Tag | In English | The step it marks | Printed by |\n|---|---|---|---|\n";
    for (const TagRow &tag : kTags)
        out << "| `" << tag.tag << "` | " << tag.in_english << " | " << tag.marks << " | " << tag.printed_by << " |\n";
    out << "\n" << kLinesWithoutTag << kEveryStep;
    for (const TagRow &tag : kTags) {
        out << "### `" << tag.tag << "` " << tag.in_english << "\n\n";
        write_steps_of(out, tag.tag);
    }
    out << "### `" << kNoticeTag << "` set entry name (printed with the trace off too)\n\n";
    write_steps_of(out, kNoticeTag);
    out << "### Lines without a tag\n\n";
    write_steps_of(out, "");
    // write_steps_of() has just written a line break, so the text cannot be empty when its last
    // character is removed.
    std::string text = out.str();
    text.pop_back();  // one line break at the end, not two
    return text;
}

// Gives one element per step, not per tag: three steps sharing an unexplained tag yield it three
// times.
std::vector<std::string> undocumented_tags() {
    std::vector<std::string> missing;
    for (const StepRow &row : kSteps) {
        const std::string tag = without_tag_space(row.tag);
        // The empty tag and the notice's tag count as known without a row in kTags, because
        // document() gives each a section of its own.
        bool known = tag.empty() || tag == kNoticeTag;
        for (const TagRow &each : kTags) known = known || tag == each.tag;
        if (!known) missing.push_back(tag);
    }
    return missing;
}

}  // namespace trace

}  // namespace simfs
