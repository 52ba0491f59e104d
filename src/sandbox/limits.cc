#include "src/sandbox/limits.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/base/unique_fd.h"
#include "src/telemetry/log.h"

namespace tolvo::sandbox::limits {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::sandbox::limits";
constexpr std::string_view kBoundsLogged = "command bounds";
constexpr std::string_view kUnbounded =
    "commands' process counts are unbounded: root is not held by RLIMIT_NPROC and no cgroup can be made here";
constexpr std::string_view kCgroupFailed = "could not make a command's cgroup; the command gets the fallback bounds";
// Command cgroups are named tolvo-<host pid>-<n>; the v2 host's own leaf kHostLeaf.
constexpr std::string_view kPrefix = "tolvo-";
constexpr std::string_view kHostLeaf = "tolvo-host";
// The most of the small files read here (/proc/self/cgroup, mountinfo, a
// task's status).
constexpr size_t kProcFileCap = 1 << 20;
// Settings in MiB above this are taken as this (1 EiB): the byte count fits.
constexpr std::uint64_t kMaxMib = std::uint64_t{1} << 40;
constexpr std::uint64_t kMib = 1 << 20;

// One place where command cgroups are made: v1 has one per controller, v2
// one for both.
struct Place {
  fs::path base;  // the cgroup the command cgroups go below
  bool pids = false;
  bool memory = false;
  bool v2 = false;
};

struct Cgroups {
  std::vector<Place> places;  // empty: no cgroup for commands
  std::string bound = "none";
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

bool has_word(std::string_view list, std::string_view word, char sep) {
  const std::vector<std::string_view> words = split(list, sep);
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Where the cgroup at `path` of a hierarchy lies: below the mount point of
// the mount (fstype and super options as given) that shows that hierarchy.
std::optional<fs::path> mounted(std::string_view mountinfo, std::string_view fstype,
                                std::optional<std::string_view> controller, std::string_view path) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> left = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3 || right[0] != fstype) continue;
    if (controller && !has_word(right[2], *controller, ',')) continue;
    const std::string_view root = left[3];
    std::string_view rest = path;
    if (root != "/") {
      if (!rest.starts_with(root)) continue;
      rest.remove_prefix(root.size());
    }
    fs::path at{std::string(left[4])};
    if (!rest.empty() && rest != "/") at /= fs::path(std::string(rest)).relative_path();
    return at;
  }
  return std::nullopt;
}

Status write_text(const fs::path& file, std::string_view text) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return fail(Error::from_errno(errno).context(fmt::format("write {}", file.native())));
  }
  return {};
}

std::string read_small(const fs::path& file) {
  Result<std::string> text = read_file(file, kProcFileCap);
  return text ? std::move(*text) : std::string();
}

// The host pid in the name of a command cgroup, or 0.
pid_t host_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return 0;
  return pid;
}

// Removes the command cgroups below `base` that a host which is gone left.
void sweep_dead_hosts(const fs::path& base) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(base, ec)) {
    const pid_t host = host_of(e.path().filename().native());
    if (host > 0 && host != ::getpid() && ::kill(host, 0) != 0 && errno == ESRCH) ::rmdir(e.path().c_str());
  }
}

// A v2 cgroup the host can make children with controllers in: its own, once
// the host has moved into a leaf of it, so that the controllers may be
// turned on for its children.
std::optional<Place> v2_place(const fs::path& base) {
  const std::string controllers = read_small(base / "cgroup.controllers");
  if (!has_word(utf8::trim(controllers), "pids", ' ')) return std::nullopt;
  Place place{base, true, has_word(utf8::trim(controllers), "memory", ' '), true};
  const std::string wanted = place.memory ? "+pids +memory" : "+pids";
  const auto enabled = [&] {
    const std::string on = read_small(base / "cgroup.subtree_control");
    return has_word(utf8::trim(on), "pids", ' ') && (!place.memory || has_word(utf8::trim(on), "memory", ' '));
  };
  if (enabled()) return place;
  const fs::path leaf = base / kHostLeaf;
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  if (!write_text(leaf / "cgroup.procs", std::to_string(::getpid()))) return std::nullopt;
  if (write_text(base / "cgroup.subtree_control", wanted) && enabled()) return place;
  // Other processes share the cgroup: back where the host was.
  (void)write_text(base / "cgroup.procs", std::to_string(::getpid()));
  ::rmdir(leaf.c_str());
  return std::nullopt;
}

// The places of this process's command cgroups, found once: v1's pids and
// memory hierarchies, or the v2 tree.
Cgroups find_cgroups() {
  Cgroups found;
  const std::string mine = read_small("/proc/self/cgroup");
  const std::string mountinfo = read_small("/proc/self/mountinfo");
  std::optional<fs::path> v1_pids, v1_memory, v2;
  for (std::string_view line : split(mine, '\n')) {
    const std::vector<std::string_view> f = split(line, ':');
    if (f.size() < 3) continue;
    const std::string_view path = line.substr(f[0].size() + f[1].size() + 2);
    if (f[0] == "0" && f[1].empty()) {
      v2 = mounted(mountinfo, "cgroup2", std::nullopt, path);
    } else if (has_word(f[1], "pids", ',')) {
      v1_pids = mounted(mountinfo, "cgroup", "pids", path);
    } else if (has_word(f[1], "memory", ',')) {
      v1_memory = mounted(mountinfo, "cgroup", "memory", path);
    }
  }
  // A v1 hierarchy can be written where its folder can: a probe cgroup is
  // made and removed.
  const auto writable = [](const fs::path& base) {
    const fs::path probe = base / fmt::format("{}{}-probe", kPrefix, ::getpid());
    if (::mkdir(probe.c_str(), 0755) != 0) return false;
    ::rmdir(probe.c_str());
    return true;
  };
  if (v1_pids && writable(*v1_pids)) {
    found.places.push_back({*v1_pids, true, false, false});
    if (v1_memory && writable(*v1_memory)) found.places.push_back({*v1_memory, false, true, false});
    found.bound = "cgroup v1";
  } else if (v2) {
    if (std::optional<Place> place = v2_place(*v2)) {
      found.places.push_back(*place);
      found.bound = "cgroup v2";
    }
  }
  for (const Place& p : found.places) sweep_dead_hosts(p.base);
  if (found.places.empty()) found.bound = ::geteuid() == 0 ? "none" : "rlimit";
  return found;
}

const Cgroups& cgroups() {
  static const Cgroups* found = new Cgroups(find_cgroups());  // leaked: used until exit
  return *found;
}

// The command cgroups this process made that may still hold tasks.
std::mutex made_mu;
std::vector<fs::path> made;

// Removes the command cgroups whose tasks have all ended (rmdir refuses the others).
void sweep_ended() {
  std::lock_guard lock(made_mu);
  std::erase_if(made, [](const fs::path& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; });
}

// The tasks (threads included) whose real user is `uid`: what RLIMIT_NPROC counts.
std::uint64_t tasks_of(uid_t uid) {
  std::uint64_t count = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = read_small(e.path() / "status");
    std::optional<uid_t> real;
    std::uint64_t threads = 1;
    for (std::string_view line : split(status, '\n')) {
      if (line.starts_with("Uid:")) {
        line.remove_prefix(4);
        line = utf8::trim(line);
        uid_t u = 0;
        if (std::from_chars(line.data(), line.data() + line.size(), u).ec == std::errc()) real = u;
      } else if (line.starts_with("Threads:")) {
        line = utf8::trim(line.substr(8));
        (void)std::from_chars(line.data(), line.data() + line.size(), threads);
      }
    }
    if (real == uid) count += threads;
  }
  return count;
}

// Makes one command cgroup at each place, limited as `limits` says; the
// cgroup.procs of each, or why not.
Result<std::vector<SharedFd>> make_cgroups(const Cgroups& cg, const config::CommandLimits& limits) {
  static std::atomic<std::uint64_t> next{0};
  const std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), ++next);
  std::vector<SharedFd> join;
  for (const Place& place : cg.places) {
    const fs::path dir = place.base / name;
    if (::mkdir(dir.c_str(), 0755) != 0) return fail(Error::from_errno(errno).context(fmt::format("mkdir {}", dir.native())));
    {
      std::lock_guard lock(made_mu);
      made.push_back(dir);
    }
    if (place.pids) {
      if (auto ok = write_text(dir / "pids.max", std::to_string(limits.max_tasks)); !ok) return fail(std::move(ok.error()));
    }
    if (place.memory) {
      const char* file = place.v2 ? "memory.max" : "memory.limit_in_bytes";
      if (auto ok = write_text(dir / file, std::to_string(memory_bytes(limits))); !ok) return fail(std::move(ok.error()));
    }
    const int procs = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return fail(Error::from_errno(errno).context(fmt::format("open {}/cgroup.procs", dir.native())));
    join.emplace_back(procs);
  }
  return join;
}

}  // namespace

CommandBounds prepare(const config::CommandLimits& limits) {
  CommandBounds bounds;
  bounds.max_tasks = limits.max_tasks;
  const Cgroups& cg = cgroups();
  if (!cg.places.empty()) {
    sweep_ended();
    Result<std::vector<SharedFd>> join = make_cgroups(cg, limits);
    if (join) {
      bounds.join = std::move(*join);
      return bounds;
    }
    log::warn(kTarget, kCgroupFailed, {{"error", join.error().chain()}});
    sweep_ended();
  }
  if (::geteuid() != 0) bounds.user_tasks = tasks_of(::getuid());
  return bounds;
}

std::string task_bound() { return cgroups().bound; }

void log_bounds() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string bound = task_bound();
    if (bound == "none") {
      log::warn(kTarget, kUnbounded);
    } else {
      log::info(kTarget, kBoundsLogged, {{"tasks", bound}});
    }
  });
}

std::uint64_t memory_bytes(const config::CommandLimits& limits) {
  if (limits.memory_mib > 0) return std::min(limits.memory_mib, kMaxMib) * kMib;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kMaxMib * kMib;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

void raise_open_files_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace tolvo::sandbox::limits
