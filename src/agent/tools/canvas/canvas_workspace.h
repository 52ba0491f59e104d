// Canvas scratch checkouts: a canvas's source as a folder of plain files
// below the run's working root, so that the model edits it with the file
// tools. `restore` writes a stored canvas into a fresh folder
// ".tolvo/scratch/canvas/<uuid>" with its checkout record in
// `.tolvo-canvas.json`; `snapshot` reads a folder back (source files and the
// record, when there is one).
//
// Background shell jobs of the run may change the folder while it is read,
// so every step goes by descriptor: each path component is opened with
// O_NOFOLLOW|O_DIRECTORY below the one before it, files with
// O_NOFOLLOW|O_NONBLOCK and checked with fstat, folders and files are made
// with mkdirat and openat(O_CREAT|O_TRUNC|O_NOFOLLOW). A link put in place of
// a folder is refused instead of followed, a FIFO is refused instead of
// blocking. Reads stop one byte past the remaining allowance.
//
// Blocking file I/O; no state; callers run these on the blocking pool. Every
// failure is a ToolError of the message kind with the model-facing text.
#ifndef TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_WORKSPACE_H_
#define TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_WORKSPACE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::canvas::canvas_workspace {

// Where checkouts live, relative to the working root.
inline constexpr std::string_view kScratchRoot = ".tolvo/scratch/canvas";
// The checkout record's file at the top of a checkout.
inline constexpr std::string_view kMetadataFile = ".tolvo-canvas.json";
inline constexpr size_t kMaxFiles = 40;
inline constexpr size_t kMaxBytes = 524'288;  // file texts in total
inline constexpr int kMaxDepth = 20;         // folder levels below the app folder

// Relative path -> file text, in byte order of the paths.
using SourceMap = std::map<std::string, std::string>;

// Where a checkout came from.
struct Checkout {
  std::string canvas_id;
  std::int32_t version = 0;
  std::string entry;
  json::OrderedJson manifest;       // as stored, members in their order
  std::vector<std::string> paths;   // the files the checkout wrote, in map order

  bool operator==(const Checkout&) const = default;
};

struct Snapshot {
  SourceMap files;
  std::optional<Checkout> checkout;  // none: the folder has no record
};

// Writes `files` and `checkout` into a new checkout folder below `root`;
// returns the folder relative to `root`. A failure after the folder was made
// removes it (by descriptor) again.
ToolResult<std::string> restore(const std::filesystem::path& root, const SourceMap& files,
                                const Checkout& checkout);

// Reads the checkout folder `source_dir` (relative to `root`, below
// kScratchRoot) back. Changes nothing on disk.
ToolResult<Snapshot> snapshot(const std::filesystem::path& root, std::string_view source_dir);

// The components of `path` when it is relative without traversal (no NUL,
// ':' or '\', no leading '/' or first ".", no ".."; empty and later "."
// components dropped); else "canvas paths must be relative without traversal".
ToolResult<std::vector<std::string>> relative(std::string_view path);

// The record as `.tolvo-canvas.json` holds it: compact, members in field order.
std::string metadata_json(const Checkout& checkout);

// The record in `text`: all five members with their types, in any order,
// none twice; other members ignored. None when the text is not such a record.
std::optional<Checkout> parse_metadata(std::string_view text);

}  // namespace tolvo::agent::tools::canvas::canvas_workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_CANVAS_CANVAS_WORKSPACE_H_
