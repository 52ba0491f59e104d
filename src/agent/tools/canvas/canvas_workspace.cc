/*
 * Writes a set of source texts and a checkout record into a new folder under kScratchRoot, and
 * reads such a folder back into memory. restore checks sizes and paths before it touches the disk,
 * then creates a folder named by a UUID, writes the sources and last the record, and removes the
 * folder if a write fails. snapshot walks to a given folder without creating anything, gathers its
 * sources through the recursive collect, then loads the record with read_checkout. Both split
 * paths with relative, and below the opened root they move one component at a time on directory
 * descriptors, refusing symbolic links. Failures come back as ToolError values.
 */
#include "src/agent/tools/canvas/canvas_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"

namespace tolvo::agent::tools::canvas::canvas_workspace {
namespace {

constexpr std::string_view kTraversal = "canvas paths must be relative without traversal";
constexpr std::string_view kFilePath = "source_dir must be the scratch directory, not a file path";
constexpr std::string_view kScratchSymlinks = "canvas scratch directory must not contain symlinks";
constexpr std::string_view kIoError = "canvas scratch: {}";
constexpr std::string_view kSizeLimits = "canvas source exceeds size limits";
constexpr std::string_view kReserved = "reserved canvas metadata path";
constexpr std::string_view kOutside = "source_dir must be inside {}/";
constexpr std::string_view kBadMetadataFile = "invalid canvas checkout metadata file";
constexpr std::string_view kBadMetadata = "invalid canvas checkout metadata; call canvas get again";
constexpr std::string_view kNoSources = "scratch directory contains no app source files";
constexpr std::string_view kTooDeep = "canvas source directories are too deeply nested";
constexpr std::string_view kSourceSymlink = "canvas source must not contain symlinks";
constexpr std::string_view kRegularOnly = "canvas source must contain regular files";
constexpr std::string_view kNotUtf8 = "canvas source paths must be UTF-8";
constexpr std::string_view kUnsupported = "unsupported canvas source file: {}";
// The numbers here are plain text; the limits actually tested are kMaxFiles and kMaxBytes, so a
// change to either must be repeated in this message.
constexpr std::string_view kExceeds = "canvas source exceeds 40 files or 512 KiB";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

constexpr std::array<std::string_view, 7> kExtensions{"ts", "js", "tsx", "jsx", "css", "json", "html"};

// O_NOFOLLOW refuses a link only in the last component of a name, which is why callers open one
// component per call.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting when the name turns out to be a FIFO without a writer,
// and O_NOCTTY keeps a terminal device from becoming the controlling terminal. The kind of the
// opened file is still checked with fstat afterwards.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

ToolError error(std::string_view text) { return ToolError::msg(std::string(text)); }

ToolError io_error(int code) { return ToolError::msg(fmt::format(kIoError, ToolError::io(code).text())); }

std::unexpected<ToolError> fail_with(std::string_view text) { return std::unexpected(error(text)); }
std::unexpected<ToolError> fail_io(int code) { return std::unexpected(io_error(code)); }

// The root is opened without O_NOFOLLOW, so it may itself be a link; the ban on links starts with
// the components below it.
ToolResult<UniqueFd> open_root(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io(errno);
  return UniqueFd(fd);
}

// One component of a walk from a folder: the folder `name` below `dir`,
// created (0777) when it is missing and `create` is set.
ToolResult<UniqueFd> step(int dir, const std::string& name, bool create) {
  // Allows one creation per call: if the name is missing again after mkdirat, the ENOENT is
  // returned instead of looping.
  bool made = false;
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), kDirFlags);
    if (fd >= 0) return UniqueFd(fd);
    const int e = errno;
    if (e == ENOENT && create && !made) {
      // EEXIST means something else created the name after the failed open. The next pass opens it
      // under the same flags, so a link or file put there is still refused.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail_io(errno);
      made = true;
      continue;
    }
    // A link or a plain file can both fail the open with these codes, so the entry is looked at
    // again to pick the message. If it is a directory by now, the original error is returned.
    if (e == ENOTDIR || e == ELOOP) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_io(errno);
      if (S_ISREG(st.st_mode)) return fail_with(kFilePath);
      if (S_ISDIR(st.st_mode)) return fail_io(e);
      return fail_with(kScratchSymlinks);
    }
    return fail_io(e);
  }
}

// Opens the components in turn, each relative to the one before, and returns a descriptor the
// caller owns. The previous folder stays open until the next one has been opened, then the move
// assignment replaces it.
ToolResult<UniqueFd> walk(int root, const std::vector<std::string>& components, bool create) {
  UniqueFd dir;
  for (const std::string& c : components) {
    ToolResult<UniqueFd> next = step(dir.valid() ? dir.get() : root, c, create);
    if (!next) return next;
    dir = std::move(*next);
  }
  // With no components the result would be empty, so root is duplicated; the caller can then close
  // the result without closing root.
  if (!dir.valid()) {
    const int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_io(errno);
    dir.reset(fd);
  }
  return dir;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The entry names of the folder `dir` (not "." and ".."), in listing order.
ToolResult<std::vector<std::string>> list(int dir) {
  // Opening "." gives a separate read position and a descriptor that closedir can close, leaving
  // the caller's dir open and unmoved.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io(errno);
  DirHandle d(::fdopendir(fd));
  // fdopendir takes over fd only on success, so on failure it must be closed here, after errno is
  // saved from being overwritten by close.
  if (!d) {
    const int e = errno;
    ::close(fd);
    return fail_io(e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return fail_io(errno);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Removes `name` below `dir` with everything in it, never following a link.
void remove_tree(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A plain file or a link cannot be opened with these flags, so the name itself is unlinked and a
  // link's target stays untouched.
  if (fd < 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  UniqueFd sub(fd);
  if (ToolResult<std::vector<std::string>> names = list(sub.get())) {
    for (const std::string& child : *names) {
      struct stat st {};
      if (::fstatat(sub.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(sub.get(), child);
      } else {
        ::unlinkat(sub.get(), child.c_str(), 0);
      }
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Replaces `name` below `dir` with `text`: a failed write leaves the old file.
Status write_file(int dir, const std::string& name, std::string_view text, int* code) {
  Status written = write_file_atomic_at(dir, name, text);
  if (!written) {
    *code = error_errno(written.error());
    // Callers take a code of 0 as success, so a failure that carries no errno is reported as EIO.
    if (*code == 0) *code = EIO;
    return fail("write");
  }
  return {};
}

// Writes `text` to the relative file `components` below `dir`, creating its
// missing parent folders; 0 or the errno of the failed call.
int write_below(int dir, const std::vector<std::string>& components, std::string_view text) {
  UniqueFd parent;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int at = parent.valid() ? parent.get() : dir;
    const char* name = components[i].c_str();
    int fd = ::openat(at, name, kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return errno;
      fd = ::openat(at, name, kDirFlags);
    }
    if (fd < 0) return errno;
    parent.reset(fd);
  }
  int code = 0;
  if (!write_file(parent.valid() ? parent.get() : dir, components.back(), text, &code)) return code;
  return 0;
}

bool supported_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension, so ".ts" is refused while
  // "types.d.ts" yields "ts". The comparison is case-sensitive, so "App.TS" is refused too.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// Shared by reference through the whole recursion, so the byte and file limits apply to the entire
// tree and not to each folder. files points to a map owned by the caller.
struct Walk {
  SourceMap* files;
  size_t total = 0;
};

// Adds the source files of the folder `dir` (reached as `prefix`) at `depth`.
Status collect(int dir, const std::string& prefix, int depth, Walk& walk, ToolError* failure) {
  auto stop = [failure](ToolError e) {
    *failure = std::move(e);
    return fail("stop");
  };
  // Each level keeps a folder descriptor open and uses stack, so this bounds both. Folders at
  // depth kMaxDepth are still read; one level deeper stops the walk.
  if (depth > kMaxDepth) return stop(error(kTooDeep));
  ToolResult<std::vector<std::string>> names = list(dir);
  if (!names) return stop(std::move(names.error()));
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stop(io_error(errno));
    if (S_ISDIR(st.st_mode)) {
      const int fd = ::openat(dir, name.c_str(), kDirFlags);
      if (fd < 0) {
        const int e = errno;
        if (e == ELOOP) return stop(error(kSourceSymlink));
        if (e != ENOTDIR) return stop(io_error(e));
        // Swapped since it was looked at: the kind found now picks the text.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return stop(error(kSourceSymlink));
        }
        return stop(error(kRegularOnly));
      }
      UniqueFd sub(fd);
      if (!collect(sub.get(), prefix + name + "/", depth + 1, walk, failure)) return fail("stop");
      continue;
    }
    if (S_ISLNK(st.st_mode)) return stop(error(kSourceSymlink));
    // The record is not a source, so it is skipped at the top level and left to read_checkout. The
    // link test comes first, so a linked record still stops the walk.
    if (depth == 0 && name == kMetadataFile) continue;
    if (!S_ISREG(st.st_mode)) return stop(error(kRegularOnly));

    std::string path = prefix + name;
    if (!utf8::is_valid(path)) return stop(error(kNotUtf8));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    // Checked after backslashes become slashes, because that can create new components: a file
    // named "..\x.ts" turns into "../x.ts" and is refused here.
    if (ToolResult<std::vector<std::string>> parts = relative(path); !parts) return stop(std::move(parts.error()));
    const size_t slash = path.rfind('/');
    const std::string_view file_name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (!supported_extension(file_name)) return stop(ToolError::msg(fmt::format(kUnsupported, path)));

    const int fd = ::openat(dir, name.c_str(), kReadFlags);
    if (fd < 0) {
      const int e = errno;
      if (e == ELOOP) return stop(error(kSourceSymlink));
      // Opening a socket fails with ENXIO, so this is reported as a wrong kind of file and not as
      // an I/O error.
      if (e == ENXIO) return stop(error(kRegularOnly));
      return stop(io_error(e));
    }
    UniqueFd file(fd);
    // The name may have been replaced between fstatat and openat, so the kind is tested again on
    // the descriptor that will be read.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return stop(io_error(errno));
    if (!S_ISREG(opened.st_mode)) return stop(error(kRegularOnly));
    // The read is limited to what is left of the budget: with a limit of 100 bytes and 70 already
    // held, 30 remain. The subtraction cannot wrap, because the walk stops as soon as total passes
    // kMaxBytes.
    Result<std::string> read = read_fd(file.get(), kMaxBytes - walk.total);
    if (!read) return stop(error_errno(read.error()) == EFBIG ? error(kExceeds) : io_error(error_errno(read.error())));
    std::string text = std::move(*read);
    if (!utf8::is_valid(text)) return stop(ToolError::msg(fmt::format(kIoError, kInvalidUtf8)));
    walk.total += text.size();
    // The count is tested before the insert, so kMaxFiles files are accepted and the next one
    // stops the walk.
    if (walk.total > kMaxBytes || walk.files->size() >= kMaxFiles) return stop(error(kExceeds));
    (*walk.files)[std::move(path)] = std::move(text);
  }
  return {};
}

// The checkout record at the top of the app folder `app`, if any.
ToolResult<std::optional<Checkout>> read_checkout(int app) {
  const std::string name(kMetadataFile);
  struct stat st {};
  if (::fstatat(app, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Checkout>();
    return fail_with(kBadMetadataFile);
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBytes) return fail_with(kBadMetadataFile);
  const int fd = ::openat(app, name.c_str(), kReadFlags);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return fail_with(kBadMetadataFile);
    return fail_io(errno);
  }
  UniqueFd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail_io(errno);
  if (!S_ISREG(opened.st_mode)) return fail_with(kBadMetadataFile);
  Result<std::string> text = read_fd(file.get(), kMaxBytes);
  if (!text) {
    if (error_errno(text.error()) == EFBIG) return fail_with(kBadMetadataFile);
    return fail_io(error_errno(text.error()));
  }
  std::optional<Checkout> record = parse_metadata(*text);
  if (!record) return fail_with(kBadMetadata);
  return record;
}

// Thrown from the parser callback to abandon the parse at the first repeated member.
struct DuplicateMember {};

}  // namespace

ToolResult<std::vector<std::string>> relative(std::string_view path) {
  // The explicit length 3 makes the NUL part of the searched set; built from the literal alone,
  // the view would end before it.
  if (path.empty() || path.front() == '/' || path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
    return fail_with(kTraversal);
  }
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  // The bound includes path.size() so that a trailing slash gives one last empty component, which
  // is dropped. "a//b/./c/" becomes a, b, c, while "./a" and "a/../b" are refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (first && c == ".") return fail_with(kTraversal);
    if (c == "..") return fail_with(kTraversal);
    if (!c.empty() && c != ".") out.emplace_back(c);
    first = false;
    start = end + 1;
  }
  if (out.empty()) return fail_with(kTraversal);
  return out;
}

std::string metadata_json(const Checkout& checkout) {
  json::OrderedJson record = json::OrderedJson::object();
  record["canvas_id"] = checkout.canvas_id;
  record["version"] = checkout.version;
  record["entry"] = checkout.entry;
  record["manifest"] = checkout.manifest;
  record["paths"] = checkout.paths;
  return json::dump(record);
}

std::optional<Checkout> parse_metadata(std::string_view text) {
  // Runs before the parse so that nesting is checked before the parser builds the value.
  if (!json::check_depth(text)) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  const json::OrderedJson::parser_callback_t check = [&](int depth, json::OrderedJson::parse_event_t event,
                                                         json::OrderedJson& parsed) {
    // Depth 1 is the outermost object, so {"version":1,"version":2} is rejected instead of one
    // value silently winning. Repeated names in nested objects, such as inside manifest, are not
    // checked.
    if (depth == 1 && event == json::OrderedJson::parse_event_t::key &&
        !seen.insert(parsed.get_ref<const std::string&>()).second) {
      throw DuplicateMember{};
    }
    return true;
  };
  json::OrderedJson value;
  try {
    value = json::OrderedJson::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember&) {
    return std::nullopt;
  } catch (const json::OrderedJson::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("canvas_id");
  const auto version = value.find("version");
  const auto entry = value.find("entry");
  const auto manifest = value.find("manifest");
  const auto paths = value.find("paths");
  // All five members are required, while additional ones are ignored. manifest may be any JSON
  // value, including null, since its type is not tested below.
  if (id == value.end() || version == value.end() || entry == value.end() || manifest == value.end() ||
      paths == value.end()) {
    return std::nullopt;
  }
  if (!id->is_string() || !entry->is_string() || !paths->is_array()) return std::nullopt;
  Checkout out;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each gets
  // its own range check before narrowing. 2147483647 passes, 2147483648 is refused, and 1.0 is
  // refused because it is a floating-point number.
  if (version->is_number_unsigned()) {
    const auto v = version->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    out.version = static_cast<std::int32_t>(v);
  } else if (version->is_number_integer()) {
    const auto v = version->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    out.version = static_cast<std::int32_t>(v);
  } else {
    return std::nullopt;
  }
  for (const json::OrderedJson& p : *paths) {
    if (!p.is_string()) return std::nullopt;
    out.paths.push_back(p.get<std::string>());
  }
  out.canvas_id = id->get<std::string>();
  out.entry = entry->get<std::string>();
  out.manifest = *manifest;
  return out;
}

ToolResult<std::string> restore(const std::filesystem::path& root, const SourceMap& files,
                                const Checkout& checkout) {
  if (files.size() > kMaxFiles) return fail_with(kSizeLimits);
  size_t total = 0;
  for (const auto& [path, text] : files) total += text.size();
  if (total > kMaxBytes) return fail_with(kSizeLimits);
  // Holds pointers to the texts in files, not copies, so files must stay unchanged until the
  // writing is done.
  std::vector<std::pair<std::vector<std::string>, const std::string*>> entries;
  for (const auto& [path, text] : files) {
    ToolResult<std::vector<std::string>> parts = relative(path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Compares components and not the raw path, so spellings with extra slashes are caught too.
    // Only the top level is reserved; the same name inside a subfolder passes.
    if (parts->size() == 1 && parts->front() == kMetadataFile) return fail_with(kReserved);
    entries.emplace_back(std::move(*parts), &text);
  }

  // Everything above works in memory, so a bad size or path is refused before any folder is
  // created.
  const std::string uuid = crypto::uuid_v4();
  ToolResult<UniqueFd> root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  ToolResult<std::vector<std::string>> scratch = relative(kScratchRoot);
  ToolResult<UniqueFd> canvases = walk(root_fd->get(), *scratch, /*create=*/true);
  if (!canvases) return std::unexpected(std::move(canvases.error()));
  ToolResult<UniqueFd> folder = step(canvases->get(), uuid, /*create=*/true);
  if (!folder) return std::unexpected(std::move(folder.error()));

  int code = 0;
  for (const auto& [parts, text] : entries) {
    if ((code = write_below(folder->get(), parts, *text)) != 0) break;
  }
  // The record is written last and only after every source succeeded. The Status can be dropped
  // because write_file sets code to a non-zero value whenever it fails.
  if (code == 0) {
    Status written = write_file(folder->get(), std::string(kMetadataFile), metadata_json(checkout), &code);
    (void)written;
  }
  if (code != 0) {
    folder->reset();
    remove_tree(canvases->get(), uuid);
    return fail_io(code);
  }
  // Returns the path relative to root, in the form snapshot accepts as source_dir.
  return fmt::format("{}/{}", kScratchRoot, uuid);
}

ToolResult<Snapshot> snapshot(const std::filesystem::path& root, std::string_view source_dir) {
  ToolResult<std::vector<std::string>> parts = relative(source_dir);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const std::string prefix = fmt::format("{}/", kScratchRoot);
  // The prefix is matched against the raw text, so a doubled slash within it is refused even
  // though relative would drop it. At least four components are needed, counted after empty and
  // "." parts are removed.
  if (!source_dir.starts_with(prefix) || parts->size() <= 3) {
    return std::unexpected(ToolError::msg(fmt::format(kOutside, kScratchRoot)));
  }
  ToolResult<UniqueFd> root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  ToolResult<UniqueFd> app = walk(root_fd->get(), *parts, /*create=*/false);
  if (!app) return std::unexpected(std::move(app.error()));

  Snapshot out;
  Walk state{&out.files};
  // A placeholder that is read only when collect fails, and collect replaces it on each failing
  // path.
  ToolError failure = error("");
  if (!collect(app->get(), "", 0, state, &failure)) return std::unexpected(std::move(failure));
  ToolResult<std::optional<Checkout>> checkout = read_checkout(app->get());
  if (!checkout) return std::unexpected(std::move(checkout.error()));
  out.checkout = std::move(*checkout);
  // Tested after the record is read, so a damaged record is reported ahead of a folder without
  // sources.
  if (out.files.empty()) return fail_with(kNoSources);
  return out;
}

}  // namespace tolvo::agent::tools::canvas::canvas_workspace
