/*
 * Searches file contents for a regular expression and returns the hits as text rows. The coroutine
 * validates the pattern, path and include glob, then a closure on a blocking thread walks the
 * directory, reads the files the glob selects and feeds each text to one accumulator. That
 * accumulator finds the matching lines, adds context rows and carries the row limit from file to
 * file, which ends the walk once reached. Where the pattern allows, a second, multi-line form of
 * it locates candidate lines faster.
 */
#include "src/agent/tools/files/grep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/ignore/walk.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/files/file_read.h"
#include "src/agent/tools/files/search.h"
#include "src/agent/tools/scoped_path.h"
#include "src/agent/tools/files/text_lines.h"

namespace tolvo::agent::tools::files {
namespace {

constexpr const char* kInvalidPattern = "Invalid regex pattern: {}";
constexpr const char* kInvalidGlob = "Invalid include glob: {}";
constexpr const char* kTaskFailed = "grep: {}";
constexpr const char* kNoMatches = "No matches found.";
constexpr const char* kResults = "{} results (searched {} files):\n{}";
constexpr const char* kStopped = "\n\nStopped at {} results; there may be more. Narrow the pattern, path or include glob.";
// The byte count is that of the whole line: one of 1200 bytes shows at most its first 500, then `…
// [line cut, 1200 bytes]`.
constexpr const char* kLineCut = "{}… [line cut, {} bytes]";

// A line as shown: whole up to 500 bytes, else cut on a character boundary.
std::string shown_line(std::string_view line) {
  if (line.size() <= grep::kMaxLineBytes) return std::string(line);
  return fmt::format(kLineCut, utf8::cut(line, grep::kMaxLineBytes), line.size());
}

// Whether whole-text scanning gives every line the per-line test would: not
// when the pattern anchors to the text itself (\A, \z) or touches the
// multi-line flag, or when a "\r" may end lines.
bool can_scan_whole_text(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  // Looks at the flags after each `(?`, up to `:` or `)`. `(?i)a` yields `i` and stays eligible;
  // `(?-m:^a)` yields `-m` and does not. A group named with an `m`, as in `(?P<name>x)`, is
  // refused too, which costs speed but no matches.
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    const size_t end = pattern.find_first_of(":)", at + 2);
    if (pattern.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2).find('m') !=
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether the blocking work should end: the call was abandoned.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Indices of the first `limit` lines of `text` that `re` matches, each line
// tested alone. With `whole` (the pattern in multi-line mode, unable to match
// a line feed), one scan finds the candidate lines: no match spans a line,
// so each scan ends within the line of its match, and each candidate is
// confirmed alone. Ends early, with what it has, once `stop` is set.
std::vector<size_t> matching_lines(const re2::RE2& re, const re2::RE2* whole, std::string_view text,
                                   const std::vector<TextLine>& lines, size_t limit, const std::atomic<bool>* stop) {
  std::vector<size_t> hits;
  if (whole == nullptr) {
    for (size_t i = 0; i < lines.size() && hits.size() < limit && !stopped(stop); ++i) {
      if (re2::RE2::PartialMatch(lines[i].text, re)) hits.push_back(i);
    }
    return hits;
  }
  size_t li = 0;
  while (li < lines.size() && hits.size() < limit && !stopped(stop)) {
    re2::StringPiece m;
    if (!whole->Match(text, lines[li].start, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    // Finds the first line that starts after the match; the one before it holds the match. With
    // starts 0, 4 and 9, a match at 6 gives index 2, less one is 1. The match never lies before
    // the current line, so the index cannot go back.
    const auto next = std::upper_bound(lines.begin() + static_cast<ptrdiff_t>(li), lines.end(), at,
                                       [](size_t pos, const TextLine& l) { return pos < l.start; });
    li = static_cast<size_t>(next - lines.begin()) - 1;
    // Strict, so an empty match at the very end of a line, as `$` gives, still belongs to that
    // line.
    if (at > lines[li].start + lines[li].text.size()) break;  // past the last line's text
    if (re2::RE2::PartialMatch(lines[li].text, re)) hits.push_back(li);
    // Moves on even if the lone test failed, so the loop ends; further matches on the same line
    // add nothing.
    ++li;
  }
  return hits;
}

// State of one search across files. It borrows the patterns and the stop flag, so their owners
// must outlive it; callers stop once adding a file returns false.
struct Search {
  const re2::RE2& re;
  const re2::RE2* whole;
  uint64_t context;  // at most kMaxContextLines
  const std::atomic<bool>* stop;
  // Holds context rows and `--` separators as well as hits, so the limit and the reported result
  // count cover rows: one hit with two lines on either side counts as 5.
  std::vector<std::string> out;
  size_t searched = 0;

  bool full() const { return out.size() >= grep::kMaxResults; }

  // Adds the output lines of one file; false once the list is full. Each
  // hit adds at least its own line, so no more hits are sought than lines
  // are left; context ranges that meet or overlap make one group.
  bool add_file(const std::string& shown, const std::string& text) {
    const std::vector<TextLine> lines = split_lines(text);
    const bool scan_whole = whole != nullptr && text.find('\r') == std::string::npos;
    const std::vector<size_t> hits =
        matching_lines(re, scan_whole ? whole : nullptr, text, lines, grep::kMaxResults - out.size(), stop);
    if (context == 0) {
      for (size_t i : hits) {
        // Line numbers start at 1. Without context a hit reads `a.cc:3:text`; with context it
        // reads `a.cc-3: text` and its neighbour `a.cc-4- text`.
        out.push_back(fmt::format("{}:{}:{}", shown, i + 1, shown_line(lines[i].text)));
        if (full()) return false;
      }
      return true;
    }
    const size_t last = lines.size() - 1;
    size_t next_line = 0;  // the first line after the group shown last
    bool first_group = true;
    for (size_t h = 0; h < hits.size();) {
      // Clamps at the top of the file and at rows already shown. With context 2 and hits at
      // indices 3 and 8, the first group covers 1 to 5 and the second starts at 6, so they join; a
      // hit at 9 would start at 7 and get a separator.
      const size_t from = std::max<size_t>(hits[h] > context ? hits[h] - context : 0, next_line);
      // A file's first group is also set apart from the rows of earlier files, but the very first
      // row has no separator above it.
      if ((first_group || from > next_line) && !out.empty()) {
        if (full()) return false;
        out.push_back("--");
      }
      first_group = false;
      size_t to = std::min<size_t>(hits[h] + context, last);
      for (size_t j = from; j <= to; ++j) {
        if (full()) return false;
        const bool hit = h < hits.size() && hits[h] == j;
        if (hit) {
          ++h;
          // A hit inside the group extends it: with context 2, hits at 3 and 5 stretch the end
          // from 5 to 7 if the file is that long. Both are used up here, so the outer loop resumes
          // at a hit beyond the group.
          to = std::max<size_t>(to, std::min<size_t>(j + context, last));
        }
        out.push_back(fmt::format("{}-{}{} {}", shown, j + 1, hit ? ':' : '-', shown_line(lines[j].text)));
      }
      next_line = to + 1;
    }
    return !full();
  }
};

// The file's bytes, or none when it cannot be read or is binary.
std::optional<std::string> text_of(Result<UniqueFd> fd) {
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor, not the name, so the answer is about the very file that is read.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > grep::kMaxFileBytes) return std::nullopt;
  // Passes the limit again because the file can grow after its size was taken.
  Result<std::string> bytes = read_fd(fd->get(), grep::kMaxFileBytes);
  if (!bytes) return std::nullopt;
  if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), grep::kBinaryProbe)) != nullptr) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

namespace grep {

std::string grep_blocking(std::shared_ptr<const re2::RE2> re, std::string dir, ShownDir shown,
                          std::optional<ignore::GlobFilter> filter, uint64_t context,
                          std::shared_ptr<const std::atomic<bool>> stop) {
  // Declared before `search`, which keeps a bare pointer to it.
  std::unique_ptr<re2::RE2> whole;
  if (can_scan_whole_text(re->pattern())) {
    re2::RE2::Options options = re->options();
    // Keeps a match from crossing a line feed, which `matching_lines` relies on; the `(?m)` prefix
    // below lets `^` and `$` hold at every line.
    options.set_never_nl(true);
    whole = std::make_unique<re2::RE2>("(?m)" + re->pattern(), options);
    // Without the multi-line form each line is tested alone, which is slower but finds the same
    // lines.
    if (!whole->ok()) whole.reset();
  }
  // The clamp also keeps the sum of a line index and the context from overflowing.
  Search search{*re, whole.get(), std::min(context, kMaxContextLines), stop.get(), {}, 0};
  search.out.reserve(64);
  search::Unread unread;
  ignore::Walk walk = ignore::gitignore_walker(dir, std::nullopt);
  for (bool first = true; std::optional<ignore::WalkItem> item = walk.next(); first = false) {
    if (stopped(stop.get())) break;
    if (!*item) {
      if (!first) unread.add(item->error(), dir, shown);  // a missing start is no match, not a failure
      continue;
    }
    const ignore::Entry& entry = **item;
    if (entry.type != ignore::FileType::kRegular) continue;
    if (search.full()) break;
    if (filter) {
      // When the start is itself a file its relative path is empty, so the glob is tried on its
      // name.
      const std::string_view rel = entry.relative_path().empty() ? entry.file_name() : entry.relative_path();
      if (!filter->selects(rel)) continue;
    }
    // Non-blocking, so a FIFO put in place since the listing cannot hang the walk; a symbolic link
    // as the last component is refused.
    std::optional<std::string> bytes = text_of(walk.open(entry, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!bytes) continue;
    ++search.searched;
    // Converted before splitting, so that offsets, matches and shown rows all refer to the same
    // text.
    std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::lossy(*bytes);
    if (!search.add_file(shown.entry(entry.relative_path()), text)) break;
  }
  if (search.out.empty()) return kNoMatches + unread.note();
  std::string joined;
  for (size_t i = 0; i < search.out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += search.out[i];
  }
  std::string answer = fmt::format(kResults, search.out.size(), search.searched, joined);
  if (search.full()) answer += fmt::format(kStopped, kMaxResults);
  return answer + unread.note();
}

}  // namespace grep

Result<GrepArgs> ScopedGrepTool::parse_args(const json::Json& record) {
  GrepArgs args;
  Result<std::string> pattern = json::required_string(record, "pattern");
  if (!pattern) return std::unexpected(pattern.error());
  Result<std::optional<std::string>> path = json::optional_string(record, "path");
  if (!path) return std::unexpected(path.error());
  Result<std::optional<std::string>> include = json::optional_string(record, "include");
  if (!include) return std::unexpected(include.error());
  // No upper limit is applied here; `grep_blocking` clamps the count.
  Result<std::optional<uint64_t>> context = json::optional_u64(record, "context_lines");
  if (!context) return std::unexpected(context.error());
  args.pattern = std::move(*pattern);
  args.path = std::move(*path);
  args.include = std::move(*include);
  args.context_lines = *context;
  return args;
}

std::string_view ScopedGrepTool::description() const { return kGrepDescription; }

nlohmann::ordered_json ScopedGrepTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["pattern"] = {{"type", "string"},
                                {"description", "Regex pattern to search for (supports RE2 regex syntax)"}};
  p["properties"]["path"] = {{"type", "string"},
                             {"description", "Directory to search in (defaults to current working directory)"}};
  p["properties"]["include"] = {{"type", "string"},
                                {"description", "Optional file glob pattern to filter (e.g. '*.cc', '*.{ts,tsx}')"}};
  p["properties"]["context_lines"] = {
      {"type", "integer"},
      {"description", "Number of context lines to show before and after each match (like grep -C)"}};
  p["required"] = {"pattern"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> ScopedGrepTool::call(const llm::ToolContext&, GrepArgs args) const {
  ToolResult<std::shared_ptr<const re2::RE2>> re = search::compile_pattern(args.pattern, kInvalidPattern);
  if (!re) co_return std::unexpected(std::move(re.error()));

  std::filesystem::path dir = root_;
  if (args.path) {
    ToolResult<std::filesystem::path> scoped = scoped_tool_path(root_, *args.path, dirs_);
    if (!scoped) co_return std::unexpected(std::move(scoped.error()));
    dir = std::move(*scoped);
  }
  const uint64_t context = args.context_lines.value_or(0);

  std::optional<ignore::GlobFilter> filter;
  // A blank include counts as absent, so no file is filtered out.
  const std::string_view include = args.include ? utf8::trim(*args.include) : std::string_view();
  if (!include.empty()) {
    Result<ignore::GlobFilter> compiled = ignore::GlobFilter::compile(include);
    if (!compiled) co_return std::unexpected(ToolError::msg(fmt::format(kInvalidGlob, compiled.error().message())));
    filter = std::move(*compiled);
  }

  search::StopFlag stop;
  // Owns its inputs, since the coroutine frame may be gone while the walk still runs; the flag is
  // shared for that reason.
  auto work = [re = std::move(*re), dir_text = dir.native(), shown = shown_dir(root_, dir),
               filter = std::move(filter), context, stop = stop.flag()]() mutable {
    return grep::grep_blocking(std::move(re), std::move(dir_text), std::move(shown), std::move(filter), context,
                               std::move(stop));
  };
  std::expected<std::string, std::string> answer = co_await run_blocking_or_text(std::move(work));
  if (!answer) co_return std::unexpected(ToolError::msg(fmt::format(kTaskFailed, answer.error())));
  co_return std::move(*answer);
}

}  // namespace tolvo::agent::tools::files
