#include "lib/ignore/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/ignore/rules.h"

namespace tolvo::ignore {

namespace {

constexpr char kCannotExamine[] = "cannot examine {}";
constexpr char kCannotOpenDir[] = "cannot open directory {}";
constexpr char kCannotReadDir[] = "cannot read directory {}";
constexpr char kCannotReadIgnore[] = "cannot read ignore file {}";
constexpr char kIgnoreCut[] =
    "ignore file {} is over {} bytes (kMaxIgnoreFileBytes); the rules of its first {} bytes are used";
constexpr char kMoved[] = "directory {} moved during the walk; the rest of it is not walked";

// At most this many directory descriptors stay open: the deepest ones, so
// every directory is entered and read from its parent's descriptor and the
// length of its path plays no part. Going back up past them reopens a
// directory as ".." of its child, checked to be the same directory.
constexpr size_t kMaxOpenDirs = 64;
constexpr size_t kListingChunk = 32 * 1024;
// The most read of one ignore file: nothing real comes near it.
constexpr size_t kMaxIgnoreFileBytes = 1 << 20;

// The ignore files of a directory, in the order of their precedence.
enum IgnoreKind { kDotIgnore = 0, kGitignore = 1, kExclude = 2, kIgnoreKinds = 3 };
constexpr const char* kIgnoreFiles[kIgnoreKinds] = {".ignore", ".gitignore", ".git/info/exclude"};

Error errno_error(int code, const char* format, std::string_view path) {
  return Error::from_errno(code).context(fmt::format(fmt::runtime(format), path));
}

FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

std::optional<FileType> type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return FileType::kOther;
  }
}

bool is_pruned(std::string_view name) { return name == "target" || name == "node_modules"; }

// An ignore file's rules in force, with the directory they apply to.
struct Scope {
  size_t prefix_len;  // the directory's path with its trailing "/", as a prefix of State::path
  size_t frame;       // the frame that read the file
  RuleSet rules;
};

// One directory being listed.
struct Frame {
  UniqueFd fd;                // empty once given back (see kMaxOpenDirs)
  dev_t dev = 0;              // with `known`, the directory's identity, checked when it is reopened
  ino_t ino = 0;
  bool known = false;
  std::vector<char> records;  // its whole listing, as getdents64 records (only that, once given back)
  size_t used = 0;
  size_t next = 0;
  size_t prefix_len = 0;  // the directory's path with its trailing "/"
  size_t depth = 0;       // of the directory itself
};

}  // namespace

struct Walk::State {
  std::string start;
  std::optional<size_t> max_depth;
  bool started = false;
  bool enter_pending = false;  // the entry just yielded is a directory to enter
  size_t pending_depth = 0;
  size_t rel_offset = 0;
  std::string path;  // the last yielded entry's path; frames' prefixes of it
  std::vector<Frame> frames;
  std::vector<Scope> scopes[kIgnoreKinds];
  std::deque<Error> errors;
  std::vector<std::vector<char>> spare_buffers;
  bool ignore_cut_reported = false;

  std::optional<WalkItem> first_item();
  void enter();
  void read_listing(Frame* frame);
  void read_ignore_file(const Frame& frame, IgnoreKind kind);
  void give_back(Frame* frame);
  void pop_frame();
  bool reopen_parent(Frame* child);
  bool ignored(bool is_dir) const;
  std::optional<WalkItem> next_item();
};

std::optional<WalkItem> Walk::State::first_item() {
  struct stat st;
  if (::stat(start.c_str(), &st) != 0) return std::unexpected(errno_error(errno, kCannotExamine, start));
  path = start;
  Entry entry;
  entry.path = start;
  entry.depth = 0;
  entry.type = type_of_mode(st.st_mode);
  std::string_view name = start;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  size_t slash = name.size() > 1 ? name.rfind('/') : std::string_view::npos;
  entry.name_offset = slash == std::string_view::npos ? 0 : slash + 1;
  entry.name_size = name.size() - entry.name_offset;
  entry.rel_offset = start.size();
  if (entry.type == FileType::kDirectory && (!max_depth || *max_depth > 0)) {
    enter_pending = true;
    pending_depth = 0;
  }
  return entry;
}

void Walk::State::enter() {
  const bool root = frames.empty();
  const int fd = root ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::openat(frames.back().fd.get(), path.c_str() + frames.back().prefix_len,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errors.push_back(errno_error(errno, kCannotOpenDir, path));
    return;
  }
  Frame frame;
  frame.fd.reset(fd);
  frame.depth = pending_depth;
  if (!spare_buffers.empty()) {
    frame.records = std::move(spare_buffers.back());
    spare_buffers.pop_back();
  }
  read_listing(&frame);
  if (!path.ends_with('/')) path.push_back('/');
  frame.prefix_len = path.size();
  if (root) rel_offset = path.size();

  bool present[kIgnoreKinds] = {false, false, false};
  for (size_t at = 0; at < frame.used;) {
    auto* d = reinterpret_cast<const struct dirent64*>(frame.records.data() + at);
    at += d->d_reclen;
    if (d->d_name[0] != '.') continue;
    std::string_view name = d->d_name;
    if (name == ".ignore") present[kDotIgnore] = true;
    else if (name == ".gitignore") present[kGitignore] = true;
    else if (name == ".git") present[kExclude] = true;
  }
  frames.push_back(std::move(frame));
  for (int kind = 0; kind < kIgnoreKinds; ++kind) {
    if (present[kind]) read_ignore_file(frames.back(), static_cast<IgnoreKind>(kind));
  }
  if (frames.size() > kMaxOpenDirs) give_back(&frames[frames.size() - 1 - kMaxOpenDirs]);
}

// Closes the descriptor of a frame above the deepest kMaxOpenDirs, keeping
// the directory's identity for the way back up, and cuts its listing's
// buffer to the listing: a deep tree holds no spare room per level.
void Walk::State::give_back(Frame* frame) {
  if (!frame->fd.valid()) return;
  frame->records.resize(frame->used);
  frame->records.shrink_to_fit();
  struct stat st;
  if (::fstat(frame->fd.get(), &st) == 0) {
    frame->dev = st.st_dev;
    frame->ino = st.st_ino;
    frame->known = true;
  }
  frame->fd.reset();
}

void Walk::State::read_listing(Frame* frame) {
  frame->used = 0;
  frame->next = 0;
  if (frame->records.size() < kListingChunk) frame->records.resize(kListingChunk);
  for (;;) {
    if (frame->records.size() - frame->used < kListingChunk / 2) {
      frame->records.resize(frame->records.size() * 2);
    }
    ssize_t n = ::getdents64(frame->fd.get(), frame->records.data() + frame->used,
                             frame->records.size() - frame->used);
    if (n < 0) {
      if (errno == EINTR) continue;
      errors.push_back(errno_error(errno, kCannotReadDir, path));
      return;
    }
    if (n == 0) return;
    frame->used += static_cast<size_t>(n);
  }
}

void Walk::State::read_ignore_file(const Frame& frame, IgnoreKind kind) {
  const char* name = kIgnoreFiles[kind];
  // In-tree ignore files that are links are not read, as git does not; the
  // exclude file lives in the repository and may be one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (kind == kExclude ? 0 : O_NOFOLLOW);
  std::string file_path = path.substr(0, frame.prefix_len) + name;
  const UniqueFd fd(::openat(frame.fd.get(), name, flags));
  if (!fd.valid()) {
    if (errno != ENOENT && errno != ENOTDIR) errors.push_back(errno_error(errno, kCannotReadIgnore, file_path));
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    errors.push_back(errno_error(errno, kCannotReadIgnore, file_path));
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  Result<std::string> contents = read_fd_prefix(fd.get(), kMaxIgnoreFileBytes);
  if (!contents) {
    errors.push_back(errno_error(error_errno(contents.error()), kCannotReadIgnore, file_path));
    return;
  }
  if (contents->size() > kMaxIgnoreFileBytes) {
    // The rules of the whole lines within the cap; a line cut in two would be another rule.
    const size_t end = contents->rfind('\n', kMaxIgnoreFileBytes - 1);
    contents->resize(end == std::string::npos ? 0 : end + 1);
    if (!ignore_cut_reported) {
      ignore_cut_reported = true;
      errors.push_back(Error::msg(fmt::format(kIgnoreCut, file_path, kMaxIgnoreFileBytes, contents->size())));
    }
  }
  RuleSet rules = parse_rules(*contents);
  if (rules.rules.empty()) return;
  scopes[kind].push_back({frame.prefix_len, frames.size() - 1, std::move(rules)});
}

void Walk::State::pop_frame() {
  for (auto& kind : scopes) {
    while (!kind.empty() && kind.back().frame == frames.size() - 1) kind.pop_back();
  }
  Frame child = std::move(frames.back());
  frames.pop_back();
  if (spare_buffers.size() < kMaxOpenDirs) spare_buffers.push_back(std::move(child.records));
  if (frames.empty() || frames.back().fd.valid() || reopen_parent(&child)) return;
  // The way back up is lost: the directories whose descriptors were given
  // back are not walked further.
  errors.push_back(Error::msg(fmt::format(kMoved, path.substr(0, frames.back().prefix_len))));
  while (!frames.empty() && !frames.back().fd.valid()) {
    for (auto& kind : scopes) {
      while (!kind.empty() && kind.back().frame == frames.size() - 1) kind.pop_back();
    }
    frames.pop_back();
  }
}

// Gives the parent frame of `child` its descriptor back: ".." of the child,
// when that is still the directory the parent listed.
bool Walk::State::reopen_parent(Frame* child) {
  if (!child->fd.valid()) return false;
  UniqueFd up(::openat(child->fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!up.valid() || ::fstat(up.get(), &st) != 0) return false;
  Frame& parent = frames.back();
  if (!parent.known || st.st_dev != parent.dev || st.st_ino != parent.ino) return false;
  parent.fd = std::move(up);
  return true;
}

bool Walk::State::ignored(bool is_dir) const {
  std::string_view candidate = path;
  for (const auto& kind : scopes) {
    for (auto it = kind.rbegin(); it != kind.rend(); ++it) {
      Verdict v = match_rules(it->rules, candidate.substr(it->prefix_len), is_dir);
      if (v != Verdict::kNone) return v == Verdict::kIgnore;
    }
  }
  return false;
}

std::optional<WalkItem> Walk::State::next_item() {
  for (;;) {
    if (!errors.empty()) {
      Error e = std::move(errors.front());
      errors.pop_front();
      return std::unexpected(std::move(e));
    }
    if (enter_pending) {
      enter_pending = false;
      enter();
      continue;
    }
    if (frames.empty()) return std::nullopt;
    Frame& frame = frames.back();
    if (frame.next >= frame.used) {
      pop_frame();
      continue;
    }
    auto* d = reinterpret_cast<const struct dirent64*>(frame.records.data() + frame.next);
    frame.next += d->d_reclen;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;

    path.resize(frame.prefix_len);
    path.append(name);
    std::optional<FileType> type = type_of_dirent(d->d_type);
    if (!type) {
      struct stat st;
      if (::fstatat(frame.fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno_error(errno, kCannotExamine, path));
      }
      type = type_of_mode(st.st_mode);
    }
    const bool is_dir = *type == FileType::kDirectory;
    if (is_dir && is_pruned(name)) continue;
    if (ignored(is_dir)) continue;

    Entry entry;
    entry.path = path;
    entry.depth = frame.depth + 1;
    entry.type = *type;
    entry.name_offset = frame.prefix_len;
    entry.name_size = name.size();
    entry.rel_offset = rel_offset;
    if (is_dir && (!max_depth || entry.depth < *max_depth)) {
      enter_pending = true;
      pending_depth = entry.depth;
    }
    return entry;
  }
}

Result<struct stat> Entry::metadata() const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno, kCannotExamine, path));
  return st;
}

Result<UniqueFd> Walk::open(const Entry& entry, int flags) const {
  const State& s = *state_;
  int fd;
  if (entry.depth == 0) {
    fd = ::open(entry.path.c_str(), flags | O_CLOEXEC);
  } else {
    if (s.frames.empty() || s.frames.back().depth + 1 != entry.depth || s.path != entry.path) {
      return std::unexpected(Error::from_errno(EINVAL).context(fmt::format(kCannotExamine, entry.path)));
    }
    fd = ::openat(s.frames.back().fd.get(), entry.path.c_str() + entry.name_offset,
                  flags | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(errno_error(errno, kCannotExamine, entry.path));
  return UniqueFd(fd);
}

Walk::Walk(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

Walk::~Walk() = default;

std::optional<WalkItem> Walk::next() {
  if (!state_->started) {
    state_->started = true;
    return state_->first_item();
  }
  return state_->next_item();
}

Walk gitignore_walker(std::string_view start, std::optional<size_t> max_depth) {
  auto state = std::make_unique<Walk::State>();
  state->start = std::string(start);
  state->max_depth = max_depth;
  return Walk(std::move(state));
}

}  // namespace tolvo::ignore
