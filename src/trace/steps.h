// simfs_trace, the steps: every line the trace can print is one row of one
// table, with its tag as printed, its text in the original words and the same
// text in English.
//
// A text is a template: each "{name}" stands for one value, given at the
// trace point in the order in which the names first appear in the original
// text. The English text uses the same names, in any order. The tag comes
// first in either language. Rows of the kind `notice` are lines the shell
// prints with the trace off too (they are worded by shell/words.cpp); a
// listener hears them as steps like the others.
//
// The table is checked as it is compiled: rows in the order of the enum, and
// the same names in both languages (see the static_asserts at the end).
#pragma once

#include <cstddef>
#include <cstdint>

namespace simfs {

namespace trace {

// Holds every line the trace can print in one table that is built and checked at compile time. A
// Step is at once the name of a line and its index: row_of() turns it into a row of kSteps without
// searching, which works only while rows and enumerators keep the same order. The functions in
// table scan the templates for their placeholders, and two static_asserts use them to stop the
// build when the order or the names disagree. To add a step, put an enumerator and a row at the
// same position. value_count() then tells how many values its trace point has to give.
enum class Step : uint16_t {
    // Lines without a tag.
    input,
    // The row adds nothing to the value, so any line break has to be part of the value.
    // record_line is the variant that ends the line itself.
    record,
    record_line,
    file_name,
    // A heading without values. Its text ends in a colon and a line break, so the entries it
    // announces have to come from later steps.
    tree_emptied,
    load_file_blocks,
    // The original title has a space between its colon and the line break, while
    // inode_bitmap_title has none. The texts are kept as printed, so the two are not to be made
    // alike.
    block_bitmap_title,
    // The bytes are shown as signed numbers: one with all eight bits set appears as -1, not 255.
    block_bitmap_bytes,
    blocks_in_use,
    inode_bitmap_title,
    inode_bitmap_bytes,
    inodes_in_use,
    // [初始化根目录]
    init_root_begin,
    init_root_done,
    // [保存 Inode]
    save_inode,
    // [可用 INode 申请]
    inode_taken,
    inode_none,
    // [可用块申请]
    block_taken,
    block_none,
    // [写入 INode 块地址]
    addresses_count,
    address_direct,
    address_single,
    address_double_count,
    // Counts address blocks, not data blocks: at 512 addresses to a block, 1024 data blocks give a
    // count of 2.
    address_first_level_count,
    // Here the block is a second-level address block. The data blocks behind it are told by
    // address_second_level_entry.
    address_second_level,
    // Needs two positions: index picks the second-level block and entry the address inside it. The
    // values are given as index, entry, block.
    address_second_level_entry,
    // [获取间接地址块列表]
    address_blocks_first_level,
    address_blocks_count,
    address_blocks,
    // [读取目录项]
    read_entries,
    // Takes the place of read_entries_blocks when the inode is no directory, since there are no
    // entry blocks to list.
    read_entries_not_dir,
    read_entries_blocks,
    // [新增目录项]
    add_entry,
    add_entry_not_dir,
    add_entry_block_count,
    add_entry_read_block,
    // The values are given as block, slot, inode, name, the order of the original, although the
    // English text puts the slot first. An inode of -1 marks a free slot.
    add_entry_slot,
    // The text only announces the stored entry and has no placeholder for it, so the entry itself
    // has to be printed by a step that follows.
    entry_stored,
    entry_added,
    // Opens the account of a directory that gets another block. What follows depends on the inode:
    // grow_direct if a direct address is free, grow_new_indirect with its entry step if the
    // single-indirect block has yet to be made, or grow_indirect_read with grow_indirect_entry if
    // it exists.
    grow_dir,
    grow_direct,
    grow_new_indirect,
    // A new single-indirect block is filled from its first address, so the entry number 0 is part
    // of the text and only the block is a value. grow_indirect_entry has to be given the entry as
    // well.
    grow_new_indirect_entry,
    grow_indirect_read,
    grow_indirect_entry,
    // [删除目录项]
    entry_link_dropped,
    // Applies only when the removed entry named a directory, because its ".." counted as a link to
    // the parent. The text ends with the record and no line break, so the value has to bring its
    // own.
    entry_parent_link_dropped,
    // [查找 Inode]
    look_up,
    look_up_root,
    walk_not_dir,
    walk_last_missing,
    // Separate from walk_last_missing: here a component in the middle of the path is absent, so
    // the directory that would hold the last one is unknown too.
    walk_dir_missing,
    walk_found,
    // Shows why names matter more than positions: the values are given as name, dir, inode. With
    // notes, 2 and 5 the English line reads "notes is the last component: it is inode 5, in
    // directory inode 2".
    walk_last_found,
    walk_down,
    // A heading without values. The two numbers of the result have steps of their own, look_up_dir
    // and look_up_file.
    look_up_result,
    look_up_dir,
    look_up_file,
    search_entry,
    search_found,
    // [初始化工作目录]
    working_dir_set,
    // [获取绝对路径]
    absolute_typed,
    // The value is the working directory, not the path that was typed, which is empty here.
    absolute_empty,
    absolute_already,
    // The value is printed as 1 or 0, and the English text explains the digits because the value
    // is the same in both languages.
    absolute_dot_dot,
    // Reports a ".." with no name left to cancel. In "/a/../.." the first ".." takes away a, and
    // the second then has nothing before it, so the result is the empty string.
    absolute_invalid,
    // The 3 is part of the text, so this step takes no value. It stands for the whole match and
    // two groups; a change to the number of groups in the pattern would need a new text.
    fold_match_size,
    // Covers one part of the match per line, so it is used once for each index.
    fold_match_group,
    fold_match_prefix,
    fold_match_suffix,
    fold_match_str,
    // The prefix, the match and the suffix make up the searched text in that order, so this
    // position equals the length of the prefix in bytes.
    fold_match_position,
    // [路径分割]
    split_typed,
    split_absolute,
    // The brackets belong to the text and the value carries a space after each component, so
    // "/a/b" prints as "[a b ]".
    split_components,
    // [切换工作目录]
    change_dir,
    // [加载文件]
    load_file,
    // The original ends in a colon and a line break. The list it announces has a step without a
    // tag, load_file_blocks.
    load_file_block_count,
    // [创建文件]
    create_file,
    create_file_inode,
    // index counts from 0, so the third block of a file is reported as block 2.
    create_file_block,
    create_file_record,
    create_file_done,
    // [创建目录]
    create_dir,
    // Ends as a heading for the super block, which is not a value of this step and has to be
    // printed after it.
    create_dir_no_block,
    create_dir_inode,
    create_dir_block,
    create_dir_record,
    create_dir_done,
    // [删除文件/目录]
    remove,
    // Steps under this tag speak of a path. Those under the two narrower tags below get block
    // lists or no value at all, because they describe the work on an inode and not on the name
    // that was typed.
    remove_dir,
    remove_dir_done,
    remove_file,
    remove_file_done,
    // [删除文件]
    remove_file_record,
    // Stands between dropping a name and freeing the file: only when the link count reaches 0 are
    // blocks and inode released. A file with a second hard link keeps its content.
    remove_file_last_link,
    file_data_freed,
    file_addresses_freed,
    file_inode_freed,
    // [删除目录]
    remove_dir_entry,
    dir_data_freed,
    dir_addresses_freed,
    dir_inode_freed,
    // [复制文件/目录]
    copy,
    copy_target_exists,
    copy_no_inode,
    // The values are given as needed, then free, as for copy_no_inode. Both are numbers of blocks
    // here and numbers of inodes there.
    copy_no_block,
    copy_to_path,
    copy_done,
    copy_one,
    copy_source_record,
    copy_dir_record,
    copy_dir_entries,
    // [统计 Inode 数量]
    count_inodes,
    count_inodes_list,
    // Counts distinct inodes, so a file with two names inside the tree adds 1 and not 2.
    count_inodes_total,
    // [统计块数量]
    count_blocks,
    // The total includes address blocks, so it can be larger than the number of blocks that hold
    // file content or entries.
    count_blocks_total,
    // [硬链接]
    link,
    link_done,
    // [设置目录项文件名], printed with the trace off too
    name_too_long,
    name_cut,
};

// A line of the trace, or a notice the shell prints with the trace off too.
enum class Kind : uint8_t { trace, notice };

// Holds pointers to string literals and owns nothing: rows can be copied freely, and the texts
// live as long as the program.
struct StepRow {
    // Repeats what the row's position already says. rows_in_order() compares the two, which is how
    // a misplaced row is noticed.
    Step step;
    // The static_asserts look at the step and the placeholders, not at this string, so renaming an
    // enumerator means changing it by hand as well.
    const char *name;      // the step's name in a story: the enum's name
    const char *tag;       // the bracketed tag and its space, "" for a line without one
    const char *original;  // the rest of the text as printed, line breaks included
    const char *english;   // the same step in English
    // Tells lines that belong to the trace alone from those the user sees in any case. Only the
    // last two rows are notices.
    Kind kind;
};

// Which languages print: the original words, or English (SIMFS_TRACE=en).
enum class Language { original, english };

// Being inline and constexpr, the table is one object for the whole program and can be read while
// compiling. A row with no value has no braces in its texts. A brace that opens a placeholder must
// be closed in the same text, since the checks below search for it.
inline constexpr StepRow kSteps[] = {
    {Step::input, "input", "", "用户输入：{line}，分割结果：{words}，长度：{count}，为空：{empty}\n",
     "input: {line}, split into {words}, count {count}, empty {empty} (1: yes, 0: no)\n", Kind::trace},
    {Step::record, "record", "", "{record}", "{record}", Kind::trace},
    {Step::record_line, "record_line", "", "{record}\n", "{record}\n", Kind::trace},
    {Step::file_name, "file_name", "", "文件名为 {name}\n", "the new entry's name is {name}\n", Kind::trace},
    {Step::tree_emptied, "tree_emptied", "", "目录下的所有文件/文件夹已被递归删除，此时目录项为：\n",
     "everything below the directory is removed; its entries now:\n", Kind::trace},
    {Step::load_file_blocks, "load_file_blocks", "", "{blocks}\n", "{blocks}\n", Kind::trace},
    {Step::block_bitmap_title, "block_bitmap_title", "", "Block Bitmap: \n",
     "the block bitmap, each byte as a signed number:\n", Kind::trace},
    {Step::block_bitmap_bytes, "block_bitmap_bytes", "", "{bytes}\n", "{bytes}\n", Kind::trace},
    {Step::blocks_in_use, "blocks_in_use", "", "已分配的块列表：{blocks}\n", "blocks in use: {blocks}\n", Kind::trace},
    {Step::inode_bitmap_title, "inode_bitmap_title", "", "INode Bitmap:\n",
     "the inode bitmap, each byte as a signed number:\n", Kind::trace},
    {Step::inode_bitmap_bytes, "inode_bitmap_bytes", "", "{bytes}\n", "{bytes}\n", Kind::trace},
    {Step::inodes_in_use, "inodes_in_use", "", "已分配的 Inode 列表：{inodes}\n", "inodes in use: {inodes}\n",
     Kind::trace},

    {Step::init_root_begin, "init_root_begin", "[初始化根目录] ", "准备初始化 ...\n", "making the root directory ...\n",
     Kind::trace},
    {Step::init_root_done, "init_root_done", "[初始化根目录] ", "初始化完成！\n", "the root directory is made\n",
     Kind::trace},

    {Step::save_inode, "save_inode", "[保存 Inode] ", "保存如下 Inode ...\n", "writing this new inode record ...\n",
     Kind::trace},

    {Step::inode_taken, "inode_taken", "[可用 INode 申请] ", "新申请：{inode}\n",
     "took inode {inode}, the lowest free one\n", Kind::trace},
    {Step::inode_none, "inode_none", "[可用 INode 申请] ", "无可用 INode\n", "no inode is free\n", Kind::trace},

    {Step::block_taken, "block_taken", "[可用块申请] ", "新申请：{block}\n",
     "took block {block}, the lowest free one\n", Kind::trace},
    {Step::block_none, "block_none", "[可用块申请] ", "无可用块\n", "no block is free\n", Kind::trace},

    {Step::addresses_count, "addresses_count", "[写入 INode 块地址] ", "共有 {count} 个数据块\n",
     "data blocks whose addresses the inode gets: {count}\n", Kind::trace},
    {Step::address_direct, "address_direct", "[写入 INode 块地址] ", "直接块 {index}：{block}\n",
     "direct address {index}: block {block}\n", Kind::trace},
    {Step::address_single, "address_single", "[写入 INode 块地址] ", "间接块 {index}：{block}\n",
     "entry {index} of the single-indirect block: block {block}\n", Kind::trace},
    {Step::address_double_count, "address_double_count", "[写入 INode 块地址] ", "二级地址需管理共 {count} 个数据块\n",
     "data blocks that the double-indirect block must reach: {count}\n", Kind::trace},
    {Step::address_first_level_count, "address_first_level_count", "[写入 INode 块地址] ",
     "二级地址第一级共 {count} 个地址\n", "second-level blocks it names, one for every 512 of them: {count}\n",
     Kind::trace},
    {Step::address_second_level, "address_second_level", "[写入 INode 块地址] ", "二级间接块 {index}：{block}\n",
     "entry {index} of the double-indirect block: second-level block {block}\n", Kind::trace},
    {Step::address_second_level_entry, "address_second_level_entry", "[写入 INode 块地址] ",
     "二级间接块（第二级） {index}，地址 {entry}：{block}\n",
     "second-level block {index}, entry {entry}: block {block}\n", Kind::trace},

    {Step::address_blocks_first_level, "address_blocks_first_level", "[获取间接地址块列表] ",
     "二级间接块第一级所有地址：{entries}\n", "every entry of the double-indirect block: {entries}\n", Kind::trace},
    {Step::address_blocks_count, "address_blocks_count", "[获取间接地址块列表] ", "间接地址块列表大小：{count}\n",
     "address blocks of the inode: {count}\n", Kind::trace},
    {Step::address_blocks, "address_blocks", "[获取间接地址块列表] ", "间接地址块列表：{blocks}\n",
     "its address blocks: {blocks}\n", Kind::trace},

    {Step::read_entries, "read_entries", "[读取目录项] ", "读取如下 INode 的目录项 ...\n",
     "reading the entries of the directory with this inode ...\n", Kind::trace},
    {Step::read_entries_not_dir, "read_entries_not_dir", "[读取目录项] ", "该 INode 不是目录，读取失败！\n",
     "this inode is not a directory: it has no entries to read\n", Kind::trace},
    {Step::read_entries_blocks, "read_entries_blocks", "[读取目录项] ", "该 INode 对应的 Dentry 数据块：{blocks}\n",
     "its entry blocks: {blocks}\n", Kind::trace},

    {Step::add_entry, "add_entry", "[新增目录项] ", "正在向如下 INode 新增目录项 {name}（INode ID 为{inode}）...\n",
     "adding the entry {name} (inode {inode}) to the directory with this inode ...\n", Kind::trace},
    {Step::add_entry_not_dir, "add_entry_not_dir", "[新增目录项] ", "该 INode 不是目录，新增目录项失败！\n",
     "this inode is not a directory: no entry is added\n", Kind::trace},
    {Step::add_entry_block_count, "add_entry_block_count", "[新增目录项] ",
     "该 INode 对应的 Dentry 数据块个数：{count}\n", "entry blocks of the directory: {count}\n", Kind::trace},
    {Step::add_entry_read_block, "add_entry_read_block", "[新增目录项] ", "读取 Dentry 数据块 {block} ...\n",
     "reading entry block {block} ...\n", Kind::trace},
    {Step::add_entry_slot, "add_entry_slot", "[新增目录项] ",
     "Dentry 数据块 {block} 的第 {slot} 个 Dentry：{inode}  {name}\n",
     "slot {slot} of entry block {block}: inode {inode}, name {name} (inode -1: the slot is free)\n", Kind::trace},
    {Step::entry_stored, "entry_stored", "[新增目录项] ",
     "Dentry 数据块 {block} 的第 {slot} 个 Dentry 为空，已设置为 \n",
     "slot {slot} of entry block {block} is free; it now holds:\n", Kind::trace},
    {Step::entry_added, "entry_added", "[新增目录项] ", "新增目录项成功！\n", "the entry is added\n", Kind::trace},
    {Step::grow_dir, "grow_dir", "[新增目录项] ", "该 INode 目前没有空闲的 Dentry 位置，新增 Dentry 块中 ...\n",
     "the directory has no free slot: adding an entry block ...\n", Kind::trace},
    {Step::grow_direct, "grow_direct", "[新增目录项] ", "直接块 {index} 为空，新增 Dentry 数据块：{block}\n",
     "direct address {index} is free: new entry block {block}\n", Kind::trace},
    {Step::grow_new_indirect, "grow_new_indirect", "[新增目录项] ", "间接块 0 为空，新增 Address 数据块：{block}\n",
     "every direct address is in use and there is no single-indirect block yet: new address block {block}\n",
     Kind::trace},
    {Step::grow_new_indirect_entry, "grow_new_indirect_entry", "[新增目录项] ",
     "间接块 0 的第 0 个地址为空，新增 Dentry 数据块：{block}\n",
     "entry 0 of the new single-indirect block: new entry block {block}\n", Kind::trace},
    {Step::grow_indirect_read, "grow_indirect_read", "[新增目录项] ", "间接块 0 不为空，读取 Address 数据块：{block}\n",
     "every direct address is in use: reading the single-indirect block {block}\n", Kind::trace},
    {Step::grow_indirect_entry, "grow_indirect_entry", "[新增目录项] ",
     "间接块 0 的第 {entry} 个地址为空，新增 Dentry 数据块：{block}\n",
     "entry {entry} of the single-indirect block is free: new entry block {block}\n", Kind::trace},

    {Step::entry_link_dropped, "entry_link_dropped", "[删除目录项] ", "目录项对应的 INode 硬链接数减 1：\n{record}",
     "the entry is cleared; the inode it named has one link less:\n{record}", Kind::trace},
    {Step::entry_parent_link_dropped, "entry_parent_link_dropped", "[删除目录项] ",
     "目录项为目录，其父目录的 INode 硬链接数减 1：\n{record}",
     "the entry named a directory, whose \"..\" named the parent: the parent has one link less:\n{record}",
     Kind::trace},

    {Step::look_up, "look_up", "[查找 Inode] ", "根据路径 {path} 查找 Inode ...\n",
     "looking up the inode of the path {path} ...\n", Kind::trace},
    {Step::look_up_root, "look_up_root", "[查找 Inode] ", "路径为空，返回根目录 Inode ID：0\n",
     "the path has no components: it is the root, inode 0\n", Kind::trace},
    {Step::walk_not_dir, "walk_not_dir", "[查找 Inode] ", "当前目录级别不是目录，查找失败！\n",
     "what the path has reached so far is not a directory: the lookup fails\n", Kind::trace},
    {Step::walk_last_missing, "walk_last_missing", "[查找 Inode] ", "文件 {name} 不存在\n",
     "the last component {name} does not exist\n", Kind::trace},
    {Step::walk_dir_missing, "walk_dir_missing", "[查找 Inode] ", "目录 {name} 不存在\n",
     "the directory {name} does not exist\n", Kind::trace},
    {Step::walk_found, "walk_found", "[查找 Inode] ", "寻找到目录项 {name}（inode_id: {inode}）\n",
     "found the entry {name} (inode {inode})\n", Kind::trace},
    {Step::walk_last_found, "walk_last_found", "[查找 Inode] ",
     "找到了最终项 {name}，此时 dir_inode_id: {dir}，file_inode_id: {inode}\n",
     "{name} is the last component: it is inode {inode}, in directory inode {dir}\n", Kind::trace},
    {Step::walk_down, "walk_down", "[查找 Inode] ", "继续向下一级寻找，ptr_inode_id: {inode}\n",
     "going down one level, into inode {inode}\n", Kind::trace},
    {Step::look_up_result, "look_up_result", "[查找 Inode] ", "根据路径查找 Inode 结果：\n",
     "the result of the lookup:\n", Kind::trace},
    {Step::look_up_dir, "look_up_dir", "[查找 Inode] ", "dir_inode_id: {dir}\n",
     "the directory that holds it: inode {dir}\n", Kind::trace},
    {Step::look_up_file, "look_up_file", "[查找 Inode] ", "file_inode_id: {inode}\n", "what it names: inode {inode}\n",
     Kind::trace},
    {Step::search_entry, "search_entry", "[查找 Inode] ", "正在如下 INode 中查找目录项 {name} ...\n",
     "looking for the entry {name} in the directory with this inode ...\n", Kind::trace},
    {Step::search_found, "search_found", "[查找 Inode] ", "找到目录项 {name}（inode_id: {inode}）\n",
     "found the entry {name} (inode {inode})\n", Kind::trace},

    {Step::working_dir_set, "working_dir_set", "[初始化工作目录] ", "当前工作目录为 {dir}（INode ID 为 {inode}）\n",
     "the working directory is {dir} (inode {inode})\n", Kind::trace},

    {Step::absolute_typed, "absolute_typed", "[获取绝对路径] ", "原始路径：{path}\n",
     "the path to make absolute, as typed: {path}\n", Kind::trace},
    {Step::absolute_empty, "absolute_empty", "[获取绝对路径] ", "路径为当前工作目录：{dir}\n",
     "an empty path is the working directory: {dir}\n", Kind::trace},
    {Step::absolute_already, "absolute_already", "[获取绝对路径] ", "{path} 为绝对路径\n",
     "{path} is absolute already: it is taken as typed\n", Kind::trace},
    {Step::absolute_dot_dot, "absolute_dot_dot", "[获取绝对路径] ", "双点正则匹配结果：{found}\n",
     "joined to the working directory, does the path hold a \"..\" component? {found} (1: yes, 0: no)\n", Kind::trace},
    {Step::absolute_invalid, "absolute_invalid", "[获取绝对路径] ", "路径{path} 不合法，返回空字符串\n",
     "no name in {path} is followed by \"..\": the path climbs above the root and is invalid (empty)\n", Kind::trace},
    {Step::fold_match_size, "fold_match_size", "[获取绝对路径] ", "double_dot_valid_match.size(): 3\n",
     "the first name followed by \"..\" is found; the match has 3 parts\n", Kind::trace},
    {Step::fold_match_group, "fold_match_group", "[获取绝对路径] ", "double_dot_valid_match[{index}]: {text}\n",
     "part {index} of the match: {text}\n", Kind::trace},
    {Step::fold_match_prefix, "fold_match_prefix", "[获取绝对路径] ", "double_dot_valid_match.prefix(): {text}\n",
     "the text before the match: {text}\n", Kind::trace},
    {Step::fold_match_suffix, "fold_match_suffix", "[获取绝对路径] ", "double_dot_valid_match.suffix(): {text}\n",
     "the text after the match: {text}\n", Kind::trace},
    {Step::fold_match_str, "fold_match_str", "[获取绝对路径] ", "double_dot_valid_match.str(): {text}\n",
     "the whole match, which the fold replaces by \"/\": {text}\n", Kind::trace},
    {Step::fold_match_position, "fold_match_position", "[获取绝对路径] ", "double_dot_valid_match.position(): {at}\n",
     "the match begins at byte {at}\n", Kind::trace},

    {Step::split_typed, "split_typed", "[路径分割] ", "原始路径：{path}\n", "the path to split, as typed: {path}\n",
     Kind::trace},
    {Step::split_absolute, "split_absolute", "[路径分割] ", "绝对路径：{path}\n", "the absolute path: {path}\n",
     Kind::trace},
    {Step::split_components, "split_components", "[路径分割] ", "dir_vector: [{components}]\n",
     "its components, each followed by a space: [{components}]\n", Kind::trace},

    {Step::change_dir, "change_dir", "[切换工作目录] ", "当前工作目录：{from} -> {to}\n",
     "the working directory changes: {from} -> {to}\n", Kind::trace},

    {Step::load_file, "load_file", "[加载文件] ", "加载如下 INode 的文件内容 ...\n",
     "reading the content of the file with this inode ...\n", Kind::trace},
    {Step::load_file_block_count, "load_file_block_count", "[加载文件] ", "该文件有 {count} 个数据块：\n",
     "data blocks of the file: {count}, which are:\n", Kind::trace},

    {Step::create_file, "create_file", "[创建文件] ", "准备创建 {path}，文件大小为 {kb}KB\n",
     "about to create {path}, a file of {kb} KB\n", Kind::trace},
    {Step::create_file_inode, "create_file_inode", "[创建文件] ", "已申请新 Inode：{inode}\n",
     "the new file is inode {inode}\n", Kind::trace},
    {Step::create_file_block, "create_file_block", "[创建文件] ", "已申请第 {index} 个块：{block}\n",
     "block {index} of the file (counting from 0) is data block {block}\n", Kind::trace},
    {Step::create_file_record, "create_file_record", "[创建文件] ", "新 Inode 信息：\n", "the new file's inode:\n",
     Kind::trace},
    {Step::create_file_done, "create_file_done", "[创建文件] ", "文件 {path} 创建成功\n", "the file {path} is made\n",
     Kind::trace},

    {Step::create_dir, "create_dir", "[创建目录] ", "准备创建 {path} ...\n",
     "about to create the directory {path} ...\n", Kind::trace},
    {Step::create_dir_no_block, "create_dir_no_block", "[创建目录] ", "可用块不足，目录创建失败！此时的超级块信息：\n",
     "no block is free, so no directory is made; the super block now:\n", Kind::trace},
    {Step::create_dir_inode, "create_dir_inode", "[创建目录] ", "已申请新 Inode：{inode}\n",
     "the new directory is inode {inode}\n", Kind::trace},
    {Step::create_dir_block, "create_dir_block", "[创建目录] ", "已申请新 Block：{block}\n",
     "its first entry block is block {block}\n", Kind::trace},
    {Step::create_dir_record, "create_dir_record", "[创建目录] ", "新 Inode 信息：\n", "the new directory's inode:\n",
     Kind::trace},
    {Step::create_dir_done, "create_dir_done", "[创建目录] ", "目录 {path} 创建成功\n",
     "the directory {path} is made\n", Kind::trace},

    {Step::remove, "remove", "[删除文件/目录] ", "准备删除 {path} ...\n", "about to remove {path} ...\n", Kind::trace},
    {Step::remove_dir, "remove_dir", "[删除文件/目录] ", "准备删除目录 {path} ...\n",
     "{path} is a directory: removing it with everything below it ...\n", Kind::trace},
    {Step::remove_dir_done, "remove_dir_done", "[删除文件/目录] ", "目录 {path} 已删除\n",
     "the directory {path} is removed\n", Kind::trace},
    {Step::remove_file, "remove_file", "[删除文件/目录] ", "准备删除文件 {path} ...\n",
     "{path} is a file: removing it ...\n", Kind::trace},
    {Step::remove_file_done, "remove_file_done", "[删除文件/目录] ", "文件 {path} 已删除\n",
     "the file {path} is removed\n", Kind::trace},

    {Step::remove_file_record, "remove_file_record", "[删除文件] ", "正在删除如下文件：\n",
     "removing one name of this file:\n", Kind::trace},
    {Step::remove_file_last_link, "remove_file_last_link", "[删除文件] ", "文件硬链接数此时为 0，彻底删除文件 ...\n",
     "no name is left for the file: freeing its blocks and its inode ...\n", Kind::trace},
    {Step::file_data_freed, "file_data_freed", "[删除文件] ", "删除该文件的数据块：{blocks}\n",
     "freeing the file's data blocks: {blocks}\n", Kind::trace},
    {Step::file_addresses_freed, "file_addresses_freed", "[删除文件] ", "删除该文件的地址块：{blocks}\n",
     "freeing the file's address blocks: {blocks}\n", Kind::trace},
    {Step::file_inode_freed, "file_inode_freed", "[删除文件] ", "删除文件的 INode\n", "freeing the file's inode\n",
     Kind::trace},

    {Step::remove_dir_entry, "remove_dir_entry", "[删除目录] ", "删除该目录在其父目录中的目录项 ...\n",
     "removing the directory's entry from its parent ...\n", Kind::trace},
    {Step::dir_data_freed, "dir_data_freed", "[删除目录] ", "删除该目录的数据块：{blocks}\n",
     "freeing the directory's entry blocks: {blocks}\n", Kind::trace},
    {Step::dir_addresses_freed, "dir_addresses_freed", "[删除目录] ", "删除该目录的地址块：{blocks}\n",
     "freeing the directory's address blocks: {blocks}\n", Kind::trace},
    {Step::dir_inode_freed, "dir_inode_freed", "[删除目录] ", "删除目录的 INode\n", "freeing the directory's inode\n",
     Kind::trace},

    {Step::copy, "copy", "[复制文件/目录] ", "准备复制 {from} 到 {to} ...\n", "about to copy {from} to {to} ...\n",
     Kind::trace},
    {Step::copy_target_exists, "copy_target_exists", "[复制文件/目录] ",
     "目标文件/目录 {path} 已存在，其 INode 如下：\n",
     "the target {path} exists and is a file, so nothing is copied; its inode:\n", Kind::trace},
    {Step::copy_no_inode, "copy_no_inode", "[复制文件/目录] ",
     "可用 Inode 不足，复制失败！源文件/目录占用 {needed} 个 Inode，目前可用 Inode 剩余 {free} 个\n",
     "too few free inodes, nothing is copied: inodes the copy takes: {needed}, free: {free}\n", Kind::trace},
    {Step::copy_no_block, "copy_no_block", "[复制文件/目录] ",
     "可用块不足，复制失败！源文件/目录占用 {needed} 个块，目前可用块剩余 {free} 个\n",
     "too few free blocks, nothing is copied: blocks the copy takes: {needed}, free: {free}\n", Kind::trace},
    {Step::copy_to_path, "copy_to_path", "[复制文件/目录] ", "准备将源文件 {from} 复制到目标路径 {to} ...\n",
     "copying {from} so that its copy is {to} ...\n", Kind::trace},
    {Step::copy_done, "copy_done", "[复制文件/目录] ", "文件/目录 {from} 已成功复制到 {to}\n",
     "{from} is copied to {to}\n", Kind::trace},
    {Step::copy_one, "copy_one", "[复制文件/目录] ",
     "正在复制文件/目录 {inode} 到目录 {dir}，目标文件名为 {name} ...\n",
     "copying inode {inode} into directory inode {dir}, as {name} ...\n", Kind::trace},
    {Step::copy_source_record, "copy_source_record", "[复制文件/目录] ", "源文件/目录信息：\n", "the source's inode:\n",
     Kind::trace},
    {Step::copy_dir_record, "copy_dir_record", "[复制文件/目录] ", "目标目录信息：\n",
     "the inode of the directory it goes into:\n", Kind::trace},
    {Step::copy_dir_entries, "copy_dir_entries", "[复制文件/目录] ", "准备迭代复制目录下的文件/目录 ...\n",
     "the source is a directory: making its copy, then copying each of its entries into it ...\n", Kind::trace},

    {Step::count_inodes, "count_inodes", "[统计 Inode 数量] ", "正在统计 {inode} 的占用总 Inode 数 ...\n",
     "counting the inodes of the tree at inode {inode} ...\n", Kind::trace},
    {Step::count_inodes_list, "count_inodes_list", "[统计 Inode 数量] ", "INode 列表: {inodes}\n",
     "the inodes of the tree, in the order they were met: {inodes}\n", Kind::trace},
    {Step::count_inodes_total, "count_inodes_total", "[统计 Inode 数量] ", "INode 数量: {count}\n",
     "distinct inodes: {count}\n", Kind::trace},

    {Step::count_blocks, "count_blocks", "[统计块数量] ", "正在统计 {inode} 的占用总块数 ...\n",
     "counting the blocks of the tree at inode {inode} ...\n", Kind::trace},
    {Step::count_blocks_total, "count_blocks_total", "[统计块数量] ", "INode {inode} 占用总块数：{count}\n",
     "blocks that the tree at inode {inode} takes, data and address blocks: {count}\n", Kind::trace},

    {Step::link, "link", "[硬链接] ", "准备在 {link} 创建硬链接，指向 {target} ...\n",
     "about to make {link} a second name of {target} ...\n", Kind::trace},
    {Step::link_done, "link_done", "[硬链接] ", "硬链接 {link} 已创建\n", "the hard link {link} is made\n",
     Kind::trace},

    {Step::name_too_long, "name_too_long", "[设置目录项文件名] ",
     "文件名过长，filename.size() 为 {size}，应小于最大长度 {max}\n",
     "the name is too long: it has {size} bytes, and an entry keeps at most {max}\n", Kind::notice},
    {Step::name_cut, "name_cut", "[设置目录项文件名] ", "截断文件名存入：{name}\n",
     "the entry stores the name cut to: {name}\n", Kind::notice},
};

// Derived from the array, so it follows the table when rows come or go. It counts rows, not
// enumerators, so a new last enumerator needs its row as well.
inline constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

// Step::record has the value 1 and gives kSteps[1]. The step must have a row, as the index is not
// tested at run time; in a constant expression an index outside the table does not compile. The
// reference stays valid for the whole program.
constexpr const StepRow &row_of(Step step) { return kSteps[static_cast<size_t>(step)]; }

// --- The checks of the table, and what the trace points use of it.

namespace table {

// A plain loop, because memcmp cannot be used in a constant expression. The callers compare the
// lengths first, so "dir" is not taken for the beginning of a longer name.
constexpr bool same_text(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The length of the placeholder name that begins after the "{" at text[at].
constexpr size_t name_length(const char *text, size_t at) {
    // For "{line}" the loop counts four characters and stops at "}". It has no test for the end of
    // the text: with a missing "}" it would read past the literal, which is an error in a constant
    // expression and stops the build.
    size_t n = 0;
    while (text[at + 1 + n] != '}') ++n;
    return n;
}

// Whether the name at text[at] appears before position at in text.
constexpr bool seen_before(const char *text, size_t at) {
    const size_t n = name_length(text, at);
    // Ends before at, so a placeholder does not find itself. In "{x} to {x}" the one at 7 meets
    // the one at 0 and counts as seen, while the one at 0 has nothing before it.
    for (size_t i = 0; i < at; ++i)
        if (text[i] == '{' && name_length(text, i) == n && same_text(text + i + 1, text + at + 1, n)) return true;
    return false;
}

// Whether text names the placeholder that begins at other[at].
constexpr bool names(const char *text, const char *other, size_t at) {
    // The length comes from other and the search runs over text, so the two strings must not be
    // swapped.
    const size_t n = name_length(other, at);
    // Searches text from its start, whatever the position in other, which is what lets the English
    // wording put the names in another order.
    for (size_t i = 0; text[i] != '\0'; ++i)
        if (text[i] == '{' && name_length(text, i) == n && same_text(text + i + 1, other + at + 1, n)) return true;
    return false;
}

// The number of distinct placeholders: the values a trace point gives.
constexpr size_t value_count(const char *text) {
    size_t count = 0;
    // Counts a name at its first appearance only: "{x} to {x}" gives 1, since one value serves
    // both places.
    for (size_t i = 0; text[i] != '\0'; ++i)
        if (text[i] == '{' && !seen_before(text, i)) ++count;
    return count;
}

// Every placeholder of a is one of b.
constexpr bool names_all(const char *a, const char *b) {
    // Works in one direction: "{from}" against "{from} {to}" passes, but the reverse fails because
    // of "{to}". A text without placeholders passes against any other.
    for (size_t i = 0; a[i] != '\0'; ++i)
        if (a[i] == '{' && !names(b, a, i)) return false;
    return true;
}

// Compares each row's own step with its position. If the row at index 2 carried Step::record,
// whose value is 1, the result would be false.
constexpr bool rows_in_order() {
    for (size_t i = 0; i < kStepCount; ++i)
        if (static_cast<size_t>(kSteps[i].step) != i) return false;
    return true;
}

// Asks in both directions, so neither language can have a name the other lacks. It compares sets
// of names; order and repetition may differ.
constexpr bool same_names_in_both_languages() {
    for (const StepRow &row : kSteps)
        if (!names_all(row.original, row.english) || !names_all(row.english, row.original)) return false;
    return true;
}

}  // namespace table

// row_of() rests on this: with two rows exchanged it would return the wrong text without any sign
// at run time.
static_assert(table::rows_in_order(), "the rows of kSteps must follow the order of Step");
// Values are matched to the names of the original, so a name found only in the English text would
// have no value, and one missing there would drop a value from the English line.
static_assert(table::same_names_in_both_languages(), "a step's English text must use the names of its original");

// Counting in the original is enough, because the assertion above gives the English text the same
// names. The tag is not scanned. add_entry_slot gives 4: block, slot, inode and name. As a
// constexpr function it can serve to check a trace point's number of values during compilation.
constexpr size_t value_count(Step step) { return table::value_count(row_of(step).original); }

}  // namespace trace

}  // namespace simfs
