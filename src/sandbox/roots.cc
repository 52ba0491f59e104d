/*
 * Turns requested folders into O_PATH descriptors, each paired with the place it really lies.
 * open_roots hands its paths one by one to open_root, which climbs to an anchor outside the
 * writable folders, opens that by name and walks the rest with links refused. The climb asks
 * inside_any, which compares against the spellings collected by both_forms. No state is kept
 * between calls.
 */
#include "src/sandbox/roots.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "src/paths/beneath.h"
#include "src/telemetry/log.h"

namespace tolvo::sandbox::os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::sandbox::os";
constexpr std::string_view kRefusedLog = "writable root refused";

// Works on the spelling, so links stay unresolved. `/a/b/` has an empty filename and becomes
// `/a/b`, so that parent_path later removes a real component.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec).lexically_normal();
  if (!a.has_filename() && a != a.root_path()) a = a.parent_path();  // a trailing separator
  return a;
}

// Each writable folder as given and, where it exists, with its links
// resolved: a root named through a link is still a root.
std::vector<fs::path> both_forms(const std::vector<fs::path>& writable) {
  std::vector<fs::path> out;
  for (const fs::path& w : writable) {
    if (w.empty()) continue;
    out.push_back(absolute_normal(w));
    std::error_code ec;
    if (fs::path c = fs::canonical(w, ec); !ec) out.push_back(std::move(c));
  }
  return out;
}

bool inside_any(const fs::path& p, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  // The resolved form catches a path that reaches a writable folder through a link. When canonical
  // fails, as for a missing path, the spelling alone decides.
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& f) { return below(p, f) || (!ec && below(real, f)); });
}

}  // namespace

// Compares whole components, not characters: `/a/bc` is not below `/a/b`.
bool below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<OpenedRoot> open_root(const fs::path& path, const std::vector<fs::path>& writable) {
  const fs::path target = absolute_normal(path);
  const std::vector<fs::path> untrusted = both_forms(writable);
  // With `/h/ws` writable and the target `/h/ws/tmp/x`, the anchor climbs to `/h` and `rel`
  // becomes `ws/tmp/x`, so `ws` itself is also opened without following a link.
  fs::path anchor = target;
  while (anchor != anchor.root_path() && inside_any(anchor, untrusted)) anchor = anchor.parent_path();

  UniqueFd fd(::open(anchor.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno).context(fmt::format("open '{}'", anchor.native())));
  // A target outside the writable folders is its own anchor: `rel` is "." and the first open is
  // enough.
  if (const fs::path rel = target.lexically_relative(anchor); !rel.empty() && rel != ".") {
    auto below_anchor = paths::beneath::open(fd.get(), rel.native(), paths::beneath::Links::kRefused, O_PATH);
    if (!below_anchor) return fail(std::move(below_anchor.error()).context(fmt::format("open '{}'", target.native())));
    fd = std::move(*below_anchor);
  }
  std::error_code ec;
  // Asked of the descriptor instead of resolving the name again, so `path` and `fd` describe the
  // same object.
  fs::path where = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("locate '{}'", target.native())));
  return OpenedRoot{std::move(where), SharedFd(fd.release())};
}

std::vector<OpenedRoot> open_roots(const std::vector<fs::path>& paths, const std::vector<fs::path>& writable) {
  std::vector<OpenedRoot> out;
  for (const fs::path& p : paths) {
    if (p.empty()) continue;
    auto opened = open_root(p, writable);
    if (opened) {
      out.push_back(std::move(*opened));
    } else if (paths::beneath::error_code(opened.error()) != ENOENT) {
      log::warn(kTarget, kRefusedLog, {{"path", p.native()}, {"error", opened.error().chain()}});
    }
  }
  // Paths compare by component, so `/a/b` sorts before `/a-b`, unlike in a plain string
  // comparison. Equal paths become neighbours, as std::unique needs, and the first one given is
  // kept.
  std::stable_sort(out.begin(), out.end(), [](const OpenedRoot& a, const OpenedRoot& b) { return a.path < b.path; });
  out.erase(std::unique(out.begin(), out.end(), [](const OpenedRoot& a, const OpenedRoot& b) { return a.path == b.path; }),
            out.end());
  return out;
}

}  // namespace tolvo::sandbox::os
