/*
 * Applies SEARCH/REPLACE blocks to one text file. ScopedEditTool::call reads the file, turns pure
 * CRLF text into LF, has parse_blocks split the argument, and lets resolve_block find a byte range
 * for each block in that same unedited text. The ranges are then sorted, checked for overlap and
 * spliced from the back, line endings are restored, and the file is written once. A failure before
 * that write leaves the file alone and comes back as text that tells the model how to retry.
 */
#include "src/agent/tools/files/edit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/files/edit_match.h"
#include "src/agent/tools/files/file_read.h"
#include "src/agent/tools/files/rewrite.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/files/text_lines.h"
#include "src/error_public/classify.h"
#include "src/paths/scoping.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::agent::tools::files::edit";
// parse_blocks compares these with a whole trimmed line, so a marker inside a longer line is
// ordinary content.
constexpr std::string_view kOpenMarker = "<<<<<<< SEARCH";
constexpr std::string_view kDivider = "=======";
constexpr std::string_view kCloseMarker = ">>>>>>> REPLACE";

constexpr const char* kNested =
    "Nested SEARCH/REPLACE block detected. Close each block with >>>>>>> REPLACE before starting a new one.";
constexpr const char* kEmptySearch = "Block {} has empty search text. Each block must have a non-empty SEARCH section.";
constexpr const char* kUnclosed = "Unclosed SEARCH/REPLACE block. Each block must end with >>>>>>> REPLACE.";
constexpr const char* kNoBlocks =
    "No SEARCH/REPLACE blocks found. Use format:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement "
    "code\n>>>>>>> REPLACE\n\nMultiple blocks can be included for editing different parts of the same file.";
constexpr const char* kNotUtf8 = "'{}' is not UTF-8 text; editing it would corrupt it. Use bash for binary or non-UTF-8 files.";
constexpr const char* kNoBlock = "Provide 'block' with one or more SEARCH/REPLACE blocks.";
constexpr const char* kOverlap = "Two blocks match overlapping text. Merge them into one block and retry.";
constexpr const char* kOutOfBounds =
    "Internal error: edit range exceeds file bounds. The file may have changed. Re-read and retry.";
constexpr const char* kApplied = "Applied {} edit(s) to {}";
constexpr const char* kNoteLine = "\n  Note: {}";
// The first placeholder here and in the other search failures is the block prefix, which is empty
// when the call holds a single block.
constexpr const char* kMatchedTimes =
    "{}search text matched {} times in {}:\n{}\n\nAdd more surrounding context to the SEARCH block to make it unique.";
constexpr const char* kOccurrence = "  Line {}: {}";
constexpr const char* kMoreMatches = "{}  and {} more";
// Entries of the occurrence list; the rest are counted. The list also keeps
// the whole failure text within what the model is shown verbatim.
constexpr size_t kMaxListedMatches = 20;
// Room for the closing count at its longest: a newline, 6 characters before the number, 20 digits
// and 5 after it make 32.
constexpr size_t kMoreMatchesRoom = 32;
constexpr const char* kCloseToPlaces =
    "{}search text has no exact match in '{}' and is close to {} places. Read the file, copy the exact text, and add "
    "surrounding context to make it unique.";
constexpr const char* kClosest =
    "{}search text not found in '{}'. Closest match at line {}, {}% similar:\n  {}\n\nRead the file around that "
    "area, copy the exact text, and retry the edit.";
constexpr const char* kNotFound =
    "{}search text not found in '{}'.\nRead the file and copy the exact text for the SEARCH block, ensuring "
    "whitespace and indentation match.";
constexpr const char* kNormalizedNote = "matched after whitespace normalization";
constexpr const char* kFuzzyNote = "fuzzy match, {}% similarity";
constexpr std::string_view kFuzzyTaskFailed = "fuzzy edit search task failed";
constexpr std::string_view kBlockDescription =
    "One or more SEARCH/REPLACE blocks:\n<<<<<<< SEARCH\nexisting code to find\n=======\nreplacement "
    "code\n>>>>>>> REPLACE\n\nInclude multiple blocks for separate edits to the same file.";

// Puts newlines between lines but none at the end: \"a\" and \"b\" give \"a\\nb\". A single blank
// line therefore joins to an empty string, just like no lines at all.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// similarity × 100 with no fractional digits, ties to even.
std::string percent(double similarity) { return fmt::format("{:.0f}", std::nearbyint(similarity * 100.0)); }

// The occurrences of `search` in `text` (none overlapping) and their list:
// each listed one's 1-based line and the line's first 100 characters, at most
// kMaxListedMatches entries within `budget` bytes, then how many more there
// are. One pass over the text, so a long line costs no more than a short one.
struct Occurrences {
  // Counts matches beyond the listed ones too, since the caller decides on uniqueness by it.
  size_t count = 0;
  std::string list;
};

Occurrences occurrences(std::string_view text, std::string_view search, size_t budget) {
  Occurrences out;
  size_t listed = 0;
  bool full = false;
  size_t line = 1;
  size_t line_start = 0;
  size_t counted_to = 0;
  // Steps past the whole match, so \"aa\" occurs twice in \"aaaa\". The search text must not be
  // empty, or the position would never advance; parse_blocks refuses such blocks.
  for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size())) {
    ++out.count;
    if (full) continue;
    for (size_t nl = text.find('\n', counted_to); nl != std::string_view::npos && nl < at;
         nl = text.find('\n', nl + 1)) {
      ++line;
      line_start = nl + 1;
    }
    counted_to = at;
    const std::string_view rest = text.substr(line_start);
    size_t cut = 0;
    // Moves by whole characters, so the cut does not split a multi-byte sequence.
    for (int chars = 0; chars < 100 && cut < rest.size() && rest[cut] != '\n'; ++chars) utf8::decode(rest, &cut);
    std::string entry = fmt::format(kOccurrence, line, rest.substr(0, cut));
    // An entry after the first also needs one byte for the newline before it.
    const size_t room = out.list.empty() ? entry.size() : entry.size() + 1;
    if (listed == kMaxListedMatches || out.list.size() + room > budget) {
      full = true;
      continue;
    }
    if (!out.list.empty()) out.list += '\n';
    out.list += entry;
    ++listed;
  }
  // With 25 matches and 20 listed, this adds that there are 5 more. If not even one entry fitted,
  // the count stands alone without a leading newline.
  if (out.count > listed) out.list += fmt::format(kMoreMatches, listed > 0 ? "\n" : "", out.count - listed);
  return out;
}

// Sets the flag when the awaiting call unwinds, so an abandoned search stops.
struct CancelOnExit {
  // Shared with the search, which may still be running when the awaiting call is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// Locates one block in `text`; the failure text for the model otherwise.
boost::asio::awaitable<Result<edit::ResolvedSim>> resolve_block(const std::string& text, const edit::EditBlock& block,
                                                                const std::string& prefix,
                                                                const std::string& display) {
  edit::ResolvedSim r;
  r.replacement = block.replace;
  // An empty result means that neither the exact nor the normalized search settled the block, and
  // only then is the costlier fuzzy search run.
  std::optional<edit::MatchResult> found = edit::find_exact_or_normalized(text, block.search);
  if (!found) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    CancelOnExit on_exit{cancel};
    // Copies the text and the search string, because the work can outlive this coroutine and
    // references into its frame would dangle.
    auto work = [file = text, search = block.search, cancel] { return edit::find_fuzzy(file, search, cancel.get()); };
    std::expected<edit::MatchResult, std::string> fuzzy = co_await run_blocking_or_text(std::move(work));
    if (!fuzzy) {
      log::warn(kTarget, kFuzzyTaskFailed, {{"error", fuzzy.error()}});
      // A failed task is logged and then treated as no match, so the model still gets the usual
      // advice to read the file and copy the text.
      found = edit::NotFound{};
    } else {
      found = std::move(*fuzzy);
    }
  }
  if (const auto* e = std::get_if<edit::Exact>(&*found)) {
    // Measures the message without its list, using the largest possible count, so the real number
    // cannot take more room than was set aside.
    const size_t frame = fmt::format(kMatchedTimes, prefix, std::numeric_limits<size_t>::max(), display, "").size();
    // The comparison guards the unsigned subtraction: with a very long path the budget becomes 0
    // instead of wrapping to a huge value.
    const size_t budget = error_public::kToolTextLimit > frame + kMoreMatchesRoom
                              ? error_public::kToolTextLimit - frame - kMoreMatchesRoom
                              : 0;
    // An exact match gives only a position, so uniqueness is established here. A second occurrence
    // makes the block ambiguous, and the lines found are listed so that the model can add context.
    const Occurrences found_at = occurrences(text, block.search, budget);
    if (found_at.count >= 2) {
      co_return fail(fmt::format(kMatchedTimes, prefix, found_at.count, display, found_at.list));
    }
    r.start = e->pos;
    r.end = e->pos + block.search.size();
  } else if (const auto* n = std::get_if<edit::NormalizedMatch>(&*found)) {
    // The range comes from the matcher and may differ in length from the search text. The note
    // tells the model that the match was not exact.
    r.start = n->start;
    r.end = n->end;
    r.note = kNormalizedNote;
  } else if (const auto* f = std::get_if<edit::Fuzzy>(&*found)) {
    r.start = f->start;
    r.end = f->end;
    r.note = fmt::format(kFuzzyNote, percent(f->similarity));
  } else if (const auto* c = std::get_if<edit::Closest>(&*found)) {
    co_return fail(fmt::format(kClosest, prefix, display, c->line, percent(c->similarity), c->snippet));
  } else if (const auto* a = std::get_if<edit::Ambiguous>(&*found)) {
    co_return fail(fmt::format(kCloseToPlaces, prefix, display, a->count));
  } else {
    co_return fail(fmt::format(kNotFound, prefix, display));
  }
  co_return r;
}

}  // namespace

namespace edit {

// Walks the lines through three states. Text outside blocks is ignored, which lets the model write
// remarks between them. An empty replacement is accepted and deletes the matched text.
Result<std::vector<EditBlock>> parse_blocks(std::string_view text) {
  enum class State { kOutside, kSearch, kReplace };
  State state = State::kOutside;
  std::vector<EditBlock> blocks;
  std::vector<std::string_view> search;
  std::vector<std::string_view> replace;
  for (const TextLine& line : split_lines(text)) {
    // Trimmed for the comparison only; content lines are stored as they came, with their
    // indentation.
    const std::string_view marker = utf8::trim(line.text);
    if (marker == kOpenMarker) {
      if (state != State::kOutside) return fail(kNested);
      search.clear();
      replace.clear();
      // Only the first divider counts. A later one, already in the replacement part, falls through
      // and is kept as content.
      state = State::kSearch;
    } else if (marker == kDivider && state == State::kSearch) {
      // A closing marker seen before a divider is likewise taken as search text, so such a block
      // ends up reported as unclosed.
      state = State::kReplace;
    } else if (marker == kCloseMarker && state == State::kReplace) {
      EditBlock block{join_lines(search), join_lines(replace)};
      // The number is 1-based: with two blocks finished, the failing one is block 3.
      if (block.search.empty()) return fail(fmt::format(kEmptySearch, blocks.size() + 1));
      blocks.push_back(std::move(block));
      state = State::kOutside;
    } else if (state == State::kSearch) {
      search.push_back(line.text);
    } else if (state == State::kReplace) {
      replace.push_back(line.text);
    }
  }
  if (state != State::kOutside) return fail(kUnclosed);
  if (blocks.empty()) return fail(kNoBlocks);
  return blocks;
}

}  // namespace edit

Result<EditArgs> ScopedEditTool::parse_args(const json::Json& record) {
  Result<std::string> path = json::required_string(record, "path");
  if (!path) return std::unexpected(path.error());
  // Optional here although the schema requires it, so that a missing block gets the tool's own
  // message from call() and not a parse error.
  Result<std::optional<std::string>> block = json::optional_string(record, "block");
  if (!block) return std::unexpected(block.error());
  return EditArgs{std::move(*path), std::move(*block)};
}

std::string_view ScopedEditTool::description() const { return kEditDescription; }

nlohmann::ordered_json ScopedEditTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  // A braced list of key and value pairs becomes a JSON object, while the list of plain strings
  // for `required` becomes an array.
  p["properties"]["path"] = {{"type", "string"}, {"description", kPathDescription}};
  p["properties"]["block"] = {{"type", "string"}, {"description", kBlockDescription}};
  p["required"] = {"path", "block"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> ScopedEditTool::call(const llm::ToolContext&, EditArgs args) const {
  ToolResult<fs::path> path = scoped_tool_path(root_, args.path, dirs_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  const std::string display = paths::scoping::to_scoped_display(root_, *path);

  auto read = [root = root_, file = *path] { return read_file_beneath(root, file, edit::kMaxFileBytes); };
  // Two layers of failure: the outer one means that the task itself broke, the inner one is the
  // read's own error, which is passed on unchanged.
  std::expected<ToolResult<std::string>, std::string> got = co_await run_blocking_or_text(std::move(read));
  if (!got) co_return std::unexpected(ToolError::io_other("background task failed"));
  if (!*got) co_return std::unexpected(std::move(got->error()));
  const std::string original = std::move(**got);
  // Must come before matching and rewriting, which treat the content as characters.
  if (!utf8::is_valid(original)) co_return std::unexpected(ToolError::msg(fmt::format(kNotUtf8, display)));

  const size_t line_feeds = static_cast<size_t>(std::count(original.begin(), original.end(), '\n'));
  size_t crlf = 0;
  for (size_t i = 1; i < original.size(); ++i) crlf += original[i] == '\n' && original[i - 1] == '\r';
  // True only if each line feed has a carriage return before it. \"a\\r\\nb\\r\\n\" counts 2 of 2
  // and is converted; \"a\\r\\nb\\n\" counts 1 of 2 and is edited as it is, so its mixed endings
  // survive.
  const bool is_crlf = line_feeds > 0 && crlf == line_feeds;
  std::string text;
  if (is_crlf) {
    text.reserve(original.size());
    for (size_t i = 0; i < original.size(); ++i) {
      // Drops only a carriage return directly before a line feed. A lone one stays, so adding them
      // back later restores the untouched parts exactly.
      if (!(original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n')) text += original[i];
    }
  } else {
    text = original;
  }

  if (!args.block) co_return std::unexpected(ToolError::msg(kNoBlock));
  Result<std::vector<edit::EditBlock>> blocks = edit::parse_blocks(*args.block);
  if (!blocks) co_return std::unexpected(ToolError::msg(blocks.error().message()));

  std::vector<edit::ResolvedSim> edits;
  std::vector<std::string> notes;
  // Blocks are matched against the same unedited text, so a block cannot refer to what an earlier
  // one inserts. The first failure ends the call before anything is written.
  for (size_t i = 0; i < blocks->size(); ++i) {
    const std::string prefix = blocks->size() >= 2 ? fmt::format("Block {}: ", i + 1) : std::string();
    Result<edit::ResolvedSim> r = co_await resolve_block(text, (*blocks)[i], prefix, display);
    if (!r) co_return std::unexpected(ToolError::msg(r.error().message()));
    if (!r->note.empty()) notes.push_back(r->note);
    edits.push_back(std::move(*r));
  }

  // Highest start first, so that a replacement of another length does not shift the ranges still
  // to be applied.
  std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.start > b.start; });
  for (size_t i = 0; i + 1 < edits.size(); ++i) {
    // After the sort, the next entry lies earlier in the file and must end at or before this
    // start. Ranges 0 to 5 and 5 to 8 only touch and pass; 0 to 6 and 5 to 8 are refused.
    if (edits[i].start < edits[i + 1].end) co_return std::unexpected(ToolError::msg(kOverlap));
  }
  std::string result = text;
  for (const edit::ResolvedSim& e : edits) {
    if (e.end > result.size() || e.start > result.size()) co_return std::unexpected(ToolError::msg(kOutOfBounds));
    result.replace(e.start, e.end - e.start, e.replacement);
  }
  if (is_crlf) {
    std::string with_cr;
    with_cr.reserve(result.size() + result.size() / 16);
    for (char c : result) {
      // Undoes the earlier conversion and also gives the inserted lines the file's line ending.
      if (c == '\n') with_cr += '\r';
      with_cr += c;
    }
    result = std::move(with_cr);
  }

  auto write = [root = root_, file = *path, bytes = std::move(result), original] {
    return rewrite_file_beneath(root, file, bytes, original);
  };
  std::expected<ToolResult<void>, std::string> written = co_await run_blocking_or_text(std::move(write));
  if (!written) co_return std::unexpected(ToolError::io_other("background task failed"));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  // Reached only after a successful write; the earlier exits leave the tracked path as it was.
  state_.untrack_read_path(display);

  std::string answer = fmt::format(kApplied, edits.size(), display);
  // Notes were collected before the sort, so they follow the order of the blocks in the argument.
  for (const std::string& note : notes) answer += fmt::format(kNoteLine, note);
  co_return answer;
}

}  // namespace tolvo::agent::tools::files
