// The turn a drain has claimed, kept on disk from its "processing" mark until
// the turn is settled, so that a drain starting after a killed host finds
// the messages the workspace manager still shows as "processing" and settles
// them (left_turn.h). One file per session:
// <workspace root>/.tolvo/claimed-turns/<session id>.json.
//
// Every write replaces the file with one rename. The functions block on the
// file system (run them on the blocking pool).
#ifndef TOLVO_SRC_DRAIN_CLAIMED_TURN_H_
#define TOLVO_SRC_DRAIN_CLAIMED_TURN_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tolvo::drain::session_drain {

struct ClaimedTurn {
  std::string session_id;
  std::string user_message_id;
  std::string assistant_message_id;  // empty until the turn has one

  friend bool operator==(const ClaimedTurn&, const ClaimedTurn&) = default;
};

// A record larger than this is not ours: it is refused unread.
inline constexpr size_t kMaxClaimedTurnBytes = 64 * 1024;

// <root>/.tolvo/claimed-turns/<session_id>.json (no validation).
std::filesystem::path claimed_turn_path(const std::filesystem::path& root, std::string_view session_id);

// Writes `turn`, replacing the session's record.
Status write_claimed_turn_at(const std::filesystem::path& root, const ClaimedTurn& turn);

// The session's record; none when there is no file. A record that cannot be
// read is an error naming the file.
Result<std::optional<ClaimedTurn>> load_claimed_turn_at(const std::filesystem::path& root,
                                                        std::string_view session_id);

// Removes the session's record; a missing one is success.
Status clear_claimed_turn_at(const std::filesystem::path& root, std::string_view session_id);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_CLAIMED_TURN_H_
