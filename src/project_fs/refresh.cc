/*
 * Decides file by file between main, the session copy and the baseline, comparing content hashes.
 * Both trees are hashed first; one pass over main's files then copies or keeps, and a second over
 * the session's files removes or keeps what main lacks. Along the way it builds the next baseline,
 * in which a kept session change retains its old hash so that later refreshes still recognise it.
 */
#include "src/project_fs/refresh.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/paths/beneath.h"
#include "src/telemetry/log.h"

namespace tolvo::project_fs::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::project_fs";
constexpr std::string_view kNotRefreshing = "not refreshing session path";

enum class Copied { kYes, kRefused };

// Copies main/rel over the session's rel. A link on the way is refused.
Result<Copied> copy_in(const fs::path& main_dir, int session_fd, const std::string& rel) {
  const auto failed = [&](Error e) { return fail(std::move(e).context(fmt::format("copy main→session '{}'", rel))); };
  // O_NOFOLLOW makes the open fail when the file itself is a link, and O_NONBLOCK keeps it from
  // hanging on a pipe that has no writer.
  const int src = ::open((main_dir / rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return failed(Error::from_errno(errno));
  UniqueFd src_fd(src);
  Status s = paths::beneath::replace_with_copy(session_fd, rel, src_fd.get());
  if (s) return Copied::kYes;
  // Only a link met on the session's side becomes a refusal, which the caller skips; other errors
  // end the refresh.
  if (const IoError* io = s.error().find<IoError>(); io != nullptr && io->code == ELOOP) {
    log::warn(kTarget, kNotRefreshing, {{"path", rel}, {"error", "path must not escape project root"}});
    return Copied::kRefused;
  }
  return failed(std::move(s.error()));
}

}  // namespace

Result<HashMap> refresh_session_tree_blocking(const fs::path& main_dir, const fs::path& session_dir,
                                              const std::optional<HashMap>& baseline, const HashCacheHandle& cache) {
  std::vector<std::string> session_left_out, main_left_out;
  auto session = hash_tree_blocking(session_dir, cache, &session_left_out);
  if (!session) return fail(std::move(session.error()));
  auto main = hash_tree_blocking(main_dir, cache, &main_left_out);
  if (!main) return fail(std::move(main.error()));
  auto root = paths::beneath::open_root(session_dir);
  if (!root) return fail(std::move(root.error()).context(fmt::format("open '{}'", session_dir.native())));

  HashMap next;
  for (const auto& [rel, m] : *main) {
    auto s = session->find(rel);
    const bool in_session = s != session->end();
    std::optional<std::string> b;
    if (baseline) {
      if (auto it = baseline->find(rel); it != baseline->end()) b = it->second;
    }
    // Absence from the session's map proves nothing here, so the path must not be taken for
    // deleted or new.
    if (is_under_any(rel, session_left_out)) {  // the session's walk could not see it: left as it is
      if (b) next[rel] = *b;
      continue;
    }
    bool copy = false;
    if (!baseline) {
      copy = !in_session || s->second != m;
    } else if (in_session && b) {
      // Example: baseline A, session B, main C. B stays and A is recorded again; recording B would
      // make the next refresh see an unchanged file and overwrite it with C.
      if (s->second != *b) {  // the session changed it: keep
        next[rel] = *b;
        continue;
      }
      copy = s->second != m;
    } else if (in_session) {  // the session created it
      continue;
    } else if (b) {  // the session deleted it
      // Keeping the old hash preserves the deletion: without an entry the next refresh would take
      // the file for new in main and copy it back.
      next[rel] = *b;
      continue;
    } else {  // new in main
      copy = true;
    }
    if (copy) {
      auto done = copy_in(main_dir, root->get(), rel);
      if (!done) return fail(std::move(done.error()));
      // No entry is recorded, since the session does not hold main's content.
      if (*done == Copied::kRefused) continue;
    }
    next[rel] = m;
  }

  for (const auto& [rel, s] : *session) {
    // A path that main's walk left out may still exist there, so its absence from the map is no
    // reason to remove it.
    if (main->contains(rel) || is_under_any(rel, main_left_out)) continue;
    const HashMap::const_iterator b = baseline ? baseline->find(rel) : HashMap::const_iterator();
    const bool has_b = baseline && b != baseline->end();
    // Removes what main lacks when mirroring, or when the session never changed it. A file changed
    // by the session stays with its old hash, and one with no baseline entry stays unrecorded as
    // the session's own.
    if (!baseline || (has_b && b->second == s)) {
      (void)paths::beneath::remove_file(root->get(), rel);  // a failure leaves the file; nothing else to do
    } else if (has_b) {
      next[rel] = b->second;
    }
  }
  return next;
}

}  // namespace tolvo::project_fs::sync
