// The turn a drain has claimed, kept on disk from its "processing" mark until
// the turn is settled, so that a drain starting after a killed host finds
// the messages the workspace manager still shows as "processing" and settles
// them (left_turn.h). One file per warm session, present while its drain
// runs: <workspace root>/.tolvo/claimed-turns/<session id>.json.
//
// The file is one page of JSON padded with spaces, rewritten in place by a
// single write: a kill never leaves half a record, and a turn costs no new
// file (a rename would cost each turn a file creation in the kernel). A
// record without a user message says that no turn is open.
//
// The functions block on the file system (run them on the blocking pool).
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
  std::string user_message_id;       // empty: no turn is open
  std::string assistant_message_id;  // empty until the turn has one

  friend bool operator==(const ClaimedTurn&, const ClaimedTurn&) = default;
};

// The size of every record: one page, written whole by one write. A record
// whose ids do not fit is refused, and a larger file is not ours.
inline constexpr size_t kClaimedTurnBytes = 4096;

// <root>/.tolvo/claimed-turns/<session_id>.json (no validation).
std::filesystem::path claimed_turn_path(const std::filesystem::path& root, std::string_view session_id);

// Writes `turn` over the session's record, making the file and its folder
// where they are missing.
Status write_claimed_turn_at(const std::filesystem::path& root, const ClaimedTurn& turn);

// The session's open turn; none when there is no file or no turn is open.
// A record that cannot be read is an error naming the file.
Result<std::optional<ClaimedTurn>> load_claimed_turn_at(const std::filesystem::path& root,
                                                        std::string_view session_id);

// Removes the session's record; a missing one is success.
Status clear_claimed_turn_at(const std::filesystem::path& root, std::string_view session_id);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_CLAIMED_TURN_H_
