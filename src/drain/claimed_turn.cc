/*
 * Keeps a session's open turn in one small JSON file: writes it in place, reads it back and
 * removes it. Each of these operations checks the session id first, because the id becomes the
 * file name. Records are padded to one fixed size, so a new one covers the old one completely.
 * Loading gives the same answer, no open turn, for a missing file and for a record with an empty
 * user message id, while a damaged or foreign record is an error.
 */
#include "src/drain/claimed_turn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/json/strict.h"

namespace tolvo::drain::session_drain {

namespace fs = std::filesystem;

namespace {

// The id must be one file-name component.
Status check_session_id(std::string_view id) {
  // An id of dots alone, such as "..", could name a folder; "a.b" passes. A slash would lead out
  // of the records folder, and a NUL would cut the path short at the open call.
  const bool only_dots = id.find_first_not_of('.') == std::string_view::npos;
  if (id.empty() || only_dots || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    return fail(fmt::format("invalid session id for a claimed-turn record: {:?}", std::string(id)));
  }
  return {};
}

fs::path records_dir(const fs::path& root) { return root / ".tolvo" / "claimed-turns"; }

// Only session_id must be present; a record without user_message_id reads as an empty id, and so
// as no open turn.
Result<ClaimedTurn> from_json(std::string_view text) {
  auto rec = json::parse_record(text);
  if (!rec) return fail(std::move(rec.error()));
  ClaimedTurn turn;
  auto session = json::required_string(*rec, "session_id");
  if (!session) return fail(std::move(session.error()));
  auto user = json::string_or(*rec, "user_message_id", "");
  if (!user) return fail(std::move(user.error()));
  auto assistant = json::string_or(*rec, "assistant_message_id", "");
  if (!assistant) return fail(std::move(assistant.error()));
  return ClaimedTurn{std::move(*session), std::move(*user), std::move(*assistant)};
}

}  // namespace

fs::path claimed_turn_path(const fs::path& root, std::string_view session_id) {
  return records_dir(root) / fmt::format("{}.json", session_id);
}

Status write_claimed_turn_at(const fs::path& root, const ClaimedTurn& turn) {
  if (Status ok = check_session_id(turn.session_id); !ok) return ok;
  json::OrderedJson j;
  j["session_id"] = turn.session_id;
  j["user_message_id"] = turn.user_message_id;
  j["assistant_message_id"] = turn.assistant_message_id;
  std::string page = json::dump(j);
  // Checked before the resize below, which would otherwise cut a longer record to 4096 bytes and
  // leave broken JSON.
  if (page.size() > kClaimedTurnBytes) {
    return fail(fmt::format("claimed-turn record of {} bytes is past its limit of {} bytes", page.size(),
                            kClaimedTurnBytes));
  }
  page.resize(kClaimedTurnBytes, ' ');
  const fs::path path = claimed_turn_path(root, turn.session_id);
  // There is no O_TRUNC: truncating first would leave an empty file if the process died before the
  // write. O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  // The folder is made only after an open reports ENOENT, so a write to an existing record costs
  // no extra call.
  if (!fd.valid() && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create '{}'", path.parent_path().native())));
    fd = UniqueFd(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return fail(Error::from_errno(errno).context(fmt::format("open '{}'", path.native())));
  // One page at offset 0: the kernel copies it whole or not at all.
  const ssize_t n = ::pwrite(fd.get(), page.data(), page.size(), 0);
  if (n < 0) return fail(Error::from_errno(errno).context(fmt::format("write '{}'", path.native())));
  // A short write sets no errno, so it is reported as ENOSPC.
  if (static_cast<size_t>(n) != page.size()) {
    return fail(Error::from_errno(ENOSPC).context(fmt::format("write '{}': short write", path.native())));
  }
  return {};
}

Result<std::optional<ClaimedTurn>> load_claimed_turn_at(const fs::path& root, std::string_view session_id) {
  if (Status ok = check_session_id(session_id); !ok) return fail(std::move(ok.error()));
  const fs::path path = claimed_turn_path(root, session_id);
  Result<std::string> text = read_file(path, kClaimedTurnBytes);
  if (!text && is_not_found(text.error())) return std::optional<ClaimedTurn>();
  if (!text) return fail(std::move(text.error()).context(fmt::format("read '{}'", path.native())));
  Result<ClaimedTurn> turn = from_json(*text);
  if (!turn) return fail(std::move(turn.error()).context(fmt::format("read '{}'", path.native())));
  // Name and content must agree, or a file copied under another session's name would pass for that
  // session's turn.
  if (turn->session_id != session_id) {
    return fail(fmt::format("'{}' names another session: {:?}", path.native(), turn->session_id));
  }
  if (turn->user_message_id.empty()) return std::optional<ClaimedTurn>();
  return std::optional<ClaimedTurn>(std::move(*turn));
}

Status clear_claimed_turn_at(const fs::path& root, std::string_view session_id) {
  if (Status ok = check_session_id(session_id); !ok) return ok;
  const fs::path path = claimed_turn_path(root, session_id);
  std::error_code ec;
  // Removing a file that is not there leaves ec clear, so clearing twice succeeds.
  fs::remove(path, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("remove '{}'", path.native())));
  return {};
}

}  // namespace tolvo::drain::session_drain
