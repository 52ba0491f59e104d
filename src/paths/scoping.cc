/*
 * Maps path text to a path below a project root and checks where such a path really leads.
 * normalize_scoped_path works on text alone: it expands, classifies and rejoins, and never looks
 * at the disk. ensure_within_root then resolves links through Resolver and compares the place
 * reached with the resolved root, so a normalized path says nothing about links until it has
 * passed there. Paths are compared by component, never by string prefix, so "/w/pro" does not
 * contain "/w/project".
 */
#include "src/paths/scoping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "src/paths/paths.h"
#include "src/paths/attachments.h"

namespace tolvo::paths::scoping {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRequired = "path is required";
constexpr const char* kEscape = "path must not escape project root";
constexpr const char* kAbsolute = "absolute paths are not allowed";
constexpr const char* kOutside =
    "Path '{}' is outside the project working directory. Pass a path relative to the project root, "
    "e.g. 'ai-latest-news.html' or 'docs/notes.md' \u2014 never host absolute paths like /home/... or "
    "/Users/....";
constexpr const char* kThroughLink =
    "Path '{}' resolves outside the project working directory through a symbolic link. Only paths "
    "inside the project can be accessed.";
constexpr const char* kDangling =
    "Path '{}' is a symbolic link whose target does not exist; links are only followed when they "
    "stay inside the project";

constexpr const char* kTooLong = "path is longer than the limit of {} bytes (PATH_MAX)";

// Links followed in one resolution before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

// First components that mark an absolute path as one of the host's. An absolute path that starts
// otherwise, such as "/docs/a.md", may be taken as relative to the project.
constexpr std::array<std::string_view, 14> kHostNames = {
    "var", "tmp", "etc", "usr", "opt", "mnt", "home", "root",
    "Users", "System", "private", "Volumes", "Library", "Applications"};

// A path split on "/": whether it starts at the root, then its components
// with empty and "." ones dropped (".." kept).
struct Parts {
  bool absolute = false;
  std::vector<std::string_view> names;
};

// "/a//./b/../c" gives absolute with a, b, .., c. The names are views into `text`, which must
// outlive the result.
Parts split(std::string_view text) {
  Parts p;
  p.absolute = text.starts_with('/');
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view name = text.substr(i, j - i);
    if (!name.empty() && name != ".") p.names.push_back(name);
    i = j + 1;
  }
  return p;
}

// When `path` lies under `base` component-wise, the remaining components.
std::optional<std::vector<std::string_view>> remainder(const Parts& path, const Parts& base) {
  // ".." is compared like any other name, so "/p/../x" counts as under "/p"; callers refuse or
  // resolve the ".." themselves. Equal paths give an empty list, not nullopt.
  if (path.absolute != base.absolute || path.names.size() < base.names.size()) return std::nullopt;
  for (size_t i = 0; i < base.names.size(); ++i) {
    if (path.names[i] != base.names[i]) return std::nullopt;
  }
  return std::vector<std::string_view>(path.names.begin() + static_cast<long>(base.names.size()),
                                       path.names.end());
}

bool under(std::string_view path, std::string_view base) {
  return remainder(split(path), split(base)).has_value();
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out.push_back('/');
    out.append(n);
  }
  return out;
}

// How far a resolution got.
enum class Reach {
  kWhole,    // every component resolved
  kMissing,  // a component of the given path is missing or unreadable; names() is the part before it
  kBroken,   // a link on the way is dangling, loops or passes the link limit
};

// A path resolved as the kernel resolves it, one component at a time from a
// descriptor of the folder reached so far, following links by hand: linear
// in the components and the links' lengths, however deep the path.
class Resolver {
 public:
  // Resolves `text`, absolute or relative to the place reached (the current
  // folder at first), from where the last walk stopped.
  Reach walk(std::string_view text, bool from_link) {
    // A relative start takes its names from the current folder's path and its descriptor from ".",
    // so the two describe the same place.
    if (!started_ && !text.starts_with('/')) {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      if (ec) return Reach::kMissing;
      for (std::string_view n : split(cwd.native()).names) names_.emplace_back(n);
      at_ = UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    started_ = true;
    push(text, from_link);
    // pending_ is a stack, so a link's target is walked before what followed the link. For a/b/c
    // with b -> ../x, visiting b leaves "..", x, c to do: ".." drops a, and the walk ends at x/c
    // beside a.
    while (!pending_.empty()) {
      // Moved out into its own pair before the pop, because visit() may push and reallocate the
      // vector.
      const auto [name, linked] = std::move(pending_.back());
      pending_.pop_back();
      const Reach step = visit(name, linked);
      // The components not yet visited stay in pending_, and a further walk would take them up, so
      // a Resolver is walked again only after kWhole.
      if (step != Reach::kWhole) return step;
    }
    return Reach::kWhole;
  }

  // The components of the place reached, from "/".
  const std::vector<std::string>& names() const { return names_; }

 private:
  void push(std::string_view text, bool from_link) {
    const Parts parts = split(text);
    // An absolute text, a link target included, restarts from "/"; components already pending
    // still follow it.
    if (parts.absolute) {
      at_ = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      names_.clear();
    }
    for (auto it = parts.names.rbegin(); it != parts.names.rend(); ++it) pending_.emplace_back(*it, from_link);
  }

  Reach visit(const std::string& name, bool from_link) {
    // The same failure means two things: a missing component of the given path may be a file yet
    // to be created, while one from a link's target makes the link dangling.
    const Reach stuck = from_link ? Reach::kBroken : Reach::kMissing;
    if (!at_.valid()) return stuck;
    if (name == "..") {
      if (names_.empty()) return Reach::kWhole;  // "/.." is "/"
      // The parent comes from the descriptor, as the kernel sees it. names_ holds no links, so
      // dropping its last entry matches. O_DIRECTORY makes ".." after a regular file fail.
      UniqueFd up(::openat(at_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return stuck;
      at_ = std::move(up);
      names_.pop_back();
      return Reach::kWhole;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, and needs no read permission
    // on the file.
    UniqueFd next(::openat(at_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0) return stuck;
    if (!S_ISLNK(st.st_mode)) {
      at_ = std::move(next);
      names_.push_back(name);
      return Reach::kWhole;
    }
    // The count is not reset between walks, so links in the root's own path use up part of the
    // limit for the path below it.
    if (++links_ > kMaxLinks) return Reach::kBroken;
    char target[PATH_MAX];
    // The empty name reads the link behind the descriptor, the very one fstat judged, even if the
    // name has been replaced since. A target that fills the buffer may be cut short and is
    // refused.
    const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return Reach::kBroken;
    push(std::string_view(target, static_cast<size_t>(n)), true);
    return Reach::kWhole;
  }

  bool started_ = false;
  UniqueFd at_;  // the place reached; invalid when it could not be opened
  // Holds neither links nor "..", which lets ensure_within_root compare it by component.
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, bool>> pending_;  // next component last; whether it came from a link
  int links_ = 0;
};

Status within_path_limit(const fs::path& path) {
  if (path.native().size() <= kMaxPathBytes) return {};
  return fail(fmt::format(fmt::runtime(kTooLong), kMaxPathBytes));
}

}  // namespace

// With root /w/p/.tolvo/sessions/s1, "/w/p/docs/a.md" names the main folder's file and becomes
// docs/a.md below the session root; "/docs/a.md" gives the same, and "/etc/x" is refused.
Result<fs::path> normalize_scoped_path(const fs::path& root, std::string_view raw, const UserDirs& dirs) {
  const std::string_view trimmed = utf8::trim(raw);
  if (trimmed.empty()) return fail(kRequired);
  const std::string expanded = paths::expand_home(trimmed, dirs.home);
  const auto outside = [&] { return fail(fmt::format(fmt::runtime(kOutside), trimmed)); };

  std::string candidate;
  if (!expanded.starts_with('/')) {
    candidate = expanded;
  } else if (auto rest = remainder(split(expanded), split(root.native()))) {
    // The root is tried before the main folder because a session root lies inside it: the other
    // way round, a session's own absolute paths would be refused as belonging to .tolvo/sessions.
    candidate = join(*rest);
  } else {
    const auto main = project_main_from_session_root(root);
    std::optional<std::vector<std::string_view>> in_main;
    if (main) in_main = remainder(split(expanded), split(main->native()));
    if (in_main) {
      // Other sessions' trees, and the two folders that hold them, are out of reach; the rest of
      // .tolvo is mapped like any other folder.
      if (in_main->size() >= 2 && (*in_main)[0] == ".tolvo" &&
          ((*in_main)[1] == "sessions" || (*in_main)[1] == "worktrees")) {
        return outside();
      }
      candidate = join(*in_main);
    } else if (is_host_absolute(expanded, dirs.workspace_root)) {
      return outside();
    } else {
      // Only one slash is dropped, so "//x" still starts with one and fails below as absolute. "/"
      // alone leaves nothing and means the root.
      candidate = expanded.substr(1);
    }
  }

  if (candidate.starts_with('/')) return fail(kAbsolute);
  std::string relative;
  for (std::string_view name : split(candidate).names) {
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (name == "..") return fail(kEscape);
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
  }
  if (relative.empty()) return root;
  fs::path scoped = root / relative;
  if (Status fits = within_path_limit(scoped); !fits) return std::unexpected(std::move(fits.error()));
  return scoped;
}

Status ensure_within_root(const fs::path& root, const fs::path& path) {
  if (Status fits = within_path_limit(root); !fits) return fits;
  if (Status fits = within_path_limit(path); !fits) return fits;
  Resolver at_root;
  if (at_root.walk(root.native(), false) != Reach::kWhole) return {};  // judged once the root exists
  // A copy, since at_root may walk on from here and change its names.
  const std::vector<std::string> canonical_root = at_root.names();

  const std::optional<std::vector<std::string_view>> rest = remainder(split(path.native()), split(root.native()));
  Resolver fresh;
  // A path written below the root continues from the descriptor already reached, without resolving
  // the root again; any other starts afresh.
  Resolver& at = rest ? at_root : fresh;
  const Reach reach = rest ? at.walk(join(*rest), false) : at.walk(path.native(), false);
  if (reach == Reach::kBroken) return fail(fmt::format(fmt::runtime(kDangling), to_scoped_display(root, path)));
  // After kMissing these are the components that exist, and they alone are judged. With root /w/p,
  // "new/x" stops at /w/p and passes; if out links to /srv, "out/new" stops at /srv and fails.
  const std::vector<std::string>& names = at.names();
  if (names.size() < canonical_root.size() || !std::equal(canonical_root.begin(), canonical_root.end(), names.begin())) {
    return fail(fmt::format(fmt::runtime(kThroughLink), to_scoped_display(root, path)));
  }
  return {};
}

bool is_host_absolute(std::string_view path, const fs::path& workspace_root) {
  if (!path.starts_with('/')) return false;
  // The fallback root counts even when another workspace root is configured.
  if (under(path, workspace_root.native()) || under(path, kFallbackWorkspaceRoot)) return true;
  const Parts parts = split(path);
  if (parts.names.empty()) return false;
  for (std::string_view name : kHostNames) {
    if (parts.names.front() == name) return true;
  }
  return false;
}

// The root itself shows as ".", a path below it without the root, and any other path in full.
std::string to_scoped_display(const fs::path& root, const fs::path& path) {
  if (path.is_absolute()) {
    if (auto rest = remainder(split(path.native()), split(root.native()))) {
      return rest->empty() ? "." : utf8::lossy(join(*rest));
    }
  }
  return utf8::lossy(path.native());
}

fs::path session_scratch_root(const fs::path& workspace_root, std::string_view session_id) {
  return workspace_root / ".tolvo" / "scratch" / attachments::sanitize_attachment_filename(session_id);
}

// Works on text alone: "/w/p/.tolvo/sessions/s1" gives "/w/p". The relative ".tolvo/sessions/s1"
// gives none, as nothing would be left to name the main folder.
std::optional<fs::path> project_main_from_session_root(const fs::path& session_root) {
  const Parts parts = split(session_root.native());
  const auto& n = parts.names;
  if (n.size() < 3) return std::nullopt;
  const std::string_view id = n[n.size() - 1], kind = n[n.size() - 2], dot = n[n.size() - 3];
  if (id == "..") return std::nullopt;
  if (kind != "sessions" && kind != "worktrees") return std::nullopt;
  if (dot != ".tolvo") return std::nullopt;
  const std::vector<std::string_view> main(n.begin(), n.end() - 3);
  if (main.empty() && !parts.absolute) return std::nullopt;
  return fs::path((parts.absolute ? "/" : "") + join(main));
}

// Judges the trimmed text, so " a " passes; a caller that uses the text untrimmed keeps the
// spaces.
bool is_plain_path_segment(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.empty() || t == "." || t == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  return t.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tolvo::paths::scoping
