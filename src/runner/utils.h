// Sessions from the workspace manager: the conversion of a session record and
// its stored messages into the in-memory Session a warm drain loop keeps, and
// of manager messages into history entries.
//
// Called by the drain loop (a cold load, a single claimed message) and by
// compaction (a reloaded list). Pure apart from logging, the clock and the
// process's current directory; never fails. Thread-safe.
#ifndef TOLVO_SRC_RUNNER_UTILS_H_
#define TOLVO_SRC_RUNNER_UTILS_H_

#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "proto/proto.h"
#include "src/session/session.h"

namespace tolvo::runner::utils {

using ManagerMessages = google::protobuf::RepeatedPtrField<proto::Message>;

// History entries of `messages` in order, their texts moved out of them. A
// role other than the six texts, matched exactly, drops the message;
// assistant texts lose their file-conflicts marker; each entry is counted in
// o200k_base tokens (a text equal to known->text takes its count).
std::vector<session::SessionMessage> parse_manager_messages(
    ManagerMessages messages, const std::optional<session::CountedText>& known = std::nullopt);

// The Session of `session_id` from its record and messages: key, times,
// project id (from the key when blank), current directory, stored usage, the
// trimmed optional attributes, the history and a loaded summary.
session::Session session_from_manager(std::string_view session_id, const proto::Session& record,
                                      ManagerMessages messages);

}  // namespace tolvo::runner::utils

#endif  // TOLVO_SRC_RUNNER_UTILS_H_
