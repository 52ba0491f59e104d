/*
 * Lists one directory as aligned text rows. `call` scopes the path argument to the root and hands
 * `listing` to a blocking thread; `listing` walks one level, turns each entry into display text
 * and feeds it to `Kept`, which holds on to the first kMaxEntries in listing order. Rows are then
 * padded and written until the byte cap, and a closing line counts whatever either cap left out.
 */
#include "src/agent/tools/files/list_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/base/escape.h"
#include "lib/base/utf8.h"
#include "lib/ignore/walk.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/descriptions.h"
#include "src/agent/tools/scoped_path.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::tools::files {
namespace {

constexpr const char* kHeader = "Listing {}:\n";
constexpr const char* kEmpty = "Listing {}:\n(empty directory)";
constexpr const char* kLine = "  [{}]  {}{}\n";
constexpr const char* kTaskFailed = "list_dir: {}";
constexpr const char* kNotShown =
    "({} more entries not shown. List a subdirectory, or use find_files with a pattern.)\n";

// Holds display text only: `name` is already escaped, `kind` also decides the sort group, and
// `size` stays empty for anything but a regular file.
struct Listed {
  std::string name;
  std::string kind;
  std::string size;
};

// Which of two entries is listed first: directories and links, then the
// rest; by name within each group.
bool first_group(const Listed& e) { return e.kind.starts_with("dir") || e.kind == "link"; }
bool listed_before(const Listed& a, const Listed& b) {
  if (first_group(a) != first_group(b)) return first_group(a);
  // Compares bytes, so upper case comes first: `B.md` before `a.txt`.
  return a.name < b.name;
}

// The first kMaxEntries entries in listing order, and how many there were:
// a heap whose top is the last entry kept, so a huge folder costs no more
// memory than a listing of the cap. Equal entries keep their walk order.
class Kept {
 public:
  void add(Listed e) {
    ++seen_;
    // The running count doubles as a unique sequence number, which lets `before` break ties.
    Ranked r{std::move(e), seen_};
    if (heap_.size() < list_dir::kMaxEntries) {
      heap_.push_back(std::move(r));
      std::push_heap(heap_.begin(), heap_.end(), before);
    } else if (before(r, heap_.front())) {
      // Moves the entry listed last to the back, where the new one overwrites it; the push then
      // restores the heap.
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.back() = std::move(r);
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
  }
  size_t seen() const { return seen_; }
  // The kept entries in listing order.
  std::vector<Listed> take() {
    // Needs the heap order that `add` maintains, and leaves the entries ascending by `before`.
    std::sort_heap(heap_.begin(), heap_.end(), before);
    std::vector<Listed> out;
    out.reserve(heap_.size());
    for (Ranked& r : heap_) out.push_back(std::move(r.entry));
    heap_.clear();
    return out;
  }

 private:
  struct Ranked {
    Listed entry;
    size_t order;
  };
  static bool before(const Ranked& a, const Ranked& b) {
    if (listed_before(a.entry, b.entry)) return true;
    if (listed_before(b.entry, a.entry)) return false;
    return a.order < b.order;
  }
  std::vector<Ranked> heap_;
  size_t seen_ = 0;
};

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so `é`, two bytes, counts as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string listing(const std::string& dir_text, const std::string& display) {
  Kept kept;
  ignore::Walk walk = ignore::gitignore_walker(dir_text, 1);
  while (std::optional<ignore::WalkItem> item = walk.next()) {
    // Depth 0 is the listed path itself. A path that names a regular file yields nothing deeper
    // and so ends as an empty listing.
    if (!*item || (*item)->depth == 0) continue;
    const ignore::Entry& entry = **item;
    Result<struct stat> st = entry.metadata();
    // An entry dropped here is not counted as "not shown" either, since `kept` never sees it.
    if (!st) continue;
    Listed e;
    e.name = utf8::escape_controls(utf8::lossy(entry.file_name()));
    if (S_ISLNK(st->st_mode)) {
      e.kind = "link";
    } else if (S_ISDIR(st->st_mode)) {
      // Opens the subdirectory and counts without ignore rules, so the number can exceed what
      // listing that subdirectory would show.
      e.kind = fmt::format("dir({})", list_dir::count_dir_entries(entry.path));
    } else {
      // Sockets, pipes and devices land here as well; they get no size, as the next check wants a
      // regular file.
      e.kind = "file";
    }
    if (S_ISREG(st->st_mode)) e.size = list_dir::human_size(static_cast<uint64_t>(st->st_size));
    kept.add(std::move(e));
  }
  const size_t seen = kept.seen();
  const std::vector<Listed> list = kept.take();
  if (list.empty()) return fmt::format(kEmpty, display);
  size_t width = 0;
  for (const Listed& e : list) width = std::max(width, e.name.size());
  width = std::min(width, list_dir::kMaxPadWidth);
  std::string out = fmt::format(kHeader, display);
  size_t shown = 0;
  for (const Listed& e : list) {
    const size_t chars = char_count(e.name);
    // Pads by characters so that rows with multi-byte names line up. The test keeps the unsigned
    // subtraction from wrapping for names longer than the capped width.
    const std::string padded = e.name + std::string(width > chars ? width - chars : 0, ' ');
    std::string line = fmt::format(kLine, e.kind, padded, e.size.empty() ? std::string() : "  " + e.size);
    // Stops at the first row that does not fit instead of trying shorter ones, so the rows shown
    // stay an unbroken start of the order. The closing line comes on top of this cap.
    if (out.size() + line.size() > list_dir::kMaxListingBytes) break;
    out += line;
    ++shown;
  }
  // Covers both cuts: 507 entries seen and 500 shown gives 7.
  if (seen > shown) out += fmt::format(kNotShown, seen - shown);
  return out;
}

}  // namespace

namespace list_dir {

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // GB is the last unit, so larger values just grow: 5 TiB prints as `5120.0 GB`. The unit is
  // chosen before rounding, so 1048575 bytes stay in KB and print as `1024.0 KB`.
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

size_t count_dir_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t count = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace list_dir

Result<ListDirArgs> ScopedListDirTool::parse_args(const json::Json& record) {
  Result<std::optional<std::string>> path = json::optional_string(record, "path");
  if (!path) return std::unexpected(path.error());
  return ListDirArgs{std::move(*path)};
}

std::string_view ScopedListDirTool::description() const { return kListDirDescription; }

nlohmann::ordered_json ScopedListDirTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  p["properties"]["path"] = {{"type", "string"},
                             {"description", "Directory path (defaults to current working directory)"}};
  p["required"] = nlohmann::ordered_json::array();
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> ScopedListDirTool::call(const llm::ToolContext&,
                                                                        ListDirArgs args) const {
  std::filesystem::path dir = root_;
  if (args.path) {
    ToolResult<std::filesystem::path> scoped = scoped_tool_path(root_, *args.path, dirs_);
    if (!scoped) co_return std::unexpected(std::move(scoped.error()));
    dir = std::move(*scoped);
  }
  // The work owns both strings, made before it leaves this coroutine, so the blocking thread reads
  // neither the tool nor `args`.
  auto work = [dir_text = dir.native(),
               display = utf8::escape_controls(paths::scoping::to_scoped_display(root_, dir))] {
    return listing(dir_text, display);
  };
  std::expected<std::string, std::string> answer = co_await run_blocking_or_text(std::move(work));
  if (!answer) co_return std::unexpected(ToolError::msg(fmt::format(kTaskFailed, answer.error())));
  co_return std::move(*answer);
}

}  // namespace tolvo::agent::tools::files
