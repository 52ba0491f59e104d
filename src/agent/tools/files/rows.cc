/*
 * Describes the file tools as static table rows. Each row joins a tool's name and traits to a
 * function that builds the tool from a run's context, so nothing is constructed until that
 * function is called.
 */
#include "src/agent/tools/files/rows.h"

#include "src/agent/tools/files/edit.h"
#include "src/agent/tools/files/find_files.h"
#include "src/agent/tools/files/grep.h"
#include "src/agent/tools/files/list_dir.h"
#include "src/agent/tools/files/read.h"
#include "src/agent/tools/files/write.h"

namespace tolvo::agent::tools::files {
namespace {

// Read and write take the run's byte limit as well as its file state; edit takes only the state,
// and the three search and listing tools take neither.
ToolFactory make_read(const RunToolContext& c) {
  return gated(ReadTool(c.root, c.dirs, c.file_state, c.max_file_bytes));
}
ToolFactory make_write(const RunToolContext& c) {
  return gated(WriteTool(c.root, c.dirs, c.file_state, c.max_file_bytes));
}
ToolFactory make_edit(const RunToolContext& c) { return gated(ScopedEditTool(c.root, c.dirs, c.file_state)); }
ToolFactory make_grep(const RunToolContext& c) { return gated(ScopedGrepTool(c.root, c.dirs)); }
ToolFactory make_find_files(const RunToolContext& c) { return gated(ScopedFindFilesTool(c.root, c.dirs)); }
ToolFactory make_list_dir(const RunToolContext& c) { return gated(ScopedListDirTool(c.root, c.dirs)); }

using enum Section;
// Both child flags together, for the rows that do not write; the writing rows carry
// kWritingChildren alone.
constexpr unsigned kAllChildren = kReadingChildren | kWritingChildren;

// The makers are plain functions, which lets the table be constexpr. The order values go up in
// tens, leaving room for a row in between.
constexpr ToolRow kRows[] = {
    {ReadTool::kName,
     {.section = kFiles, .order = 10, .file_tools_only = true, .children = kAllChildren, .clearable = true},
     every_run, make_read, nullptr},
    {WriteTool::kName,
     {.section = kFiles, .order = 20, .file_tools_only = true, .writes = true, .children = kWritingChildren},
     every_run, make_write, nullptr},
    {ScopedEditTool::kName,
     {.section = kFiles, .order = 30, .file_tools_only = true, .writes = true, .children = kWritingChildren},
     every_run, make_edit, nullptr},
    {ScopedGrepTool::kName,
     {.section = kFiles, .order = 40, .file_tools_only = true, .children = kAllChildren, .clearable = true},
     every_run, make_grep, nullptr},
    {ScopedFindFilesTool::kName,
     {.section = kFiles, .order = 50, .file_tools_only = true, .children = kAllChildren, .clearable = true},
     every_run, make_find_files, nullptr},
    {ScopedListDirTool::kName,
     {.section = kFiles, .order = 60, .file_tools_only = true, .children = kAllChildren, .clearable = true},
     every_run, make_list_dir, nullptr},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const ToolRow> rows() { return kRows; }

}  // namespace tolvo::agent::tools::files
