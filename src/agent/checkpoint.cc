/*
 * Stores each session's pause checkpoint as an indented JSON file and reads it back strictly. The
 * write, load and clear functions check the session id before building a path from it, and
 * mark_persisted_at gets the same check through the load it starts with. to_json and from_json
 * define the format and have to stay in step, since marking is a load followed by a full rewrite.
 * A missing file or folder counts as "no checkpoint", while other file errors come back with the
 * path in their message. Listing is more lenient: it logs a bad file and moves on.
 */
#include "src/agent/checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/json/strict.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::agent::checkpoint";

// The id must be one file-name component of our own choosing.
Status check_session_id(std::string_view id) {
  // find_first_not_of gives npos for "", "." and ".." alike, so these count as only dots, while
  // ".a" passes.
  const bool only_dots = id.find_first_not_of('.') == std::string_view::npos;
  if (id.empty() || only_dots || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return fail(fmt::format("invalid session id for pause checkpoint: {:?}", std::string(id)));
  }
  return {};
}

fs::path state_dir(const fs::path& root) { return root / ".tolvo" / "agent-state"; }

// Keeps the errno as the cause for callers that test it, and builds text such as "failed to read
// /w/.tolvo/agent-state/s1.json: " followed by the system's message.
Error io_error(std::error_code ec, const fs::path& path, std::string_view what) {
  return Error::with_cause(IoError{ec.value()}, fmt::format("{} {}: {}", what, path.native(), ec.message()));
}

// The errno that `e` carries (EIO when none) in the form above.
Error io_error(const Error& e, const fs::path& path, std::string_view what) {
  // error_errno gives 0 when there is no errno in `e`; passing that on would build an error whose
  // message reads as success, hence the EIO fallback.
  const int err = error_errno(e);
  return io_error(std::error_code(err != 0 ? err : EIO, std::generic_category()), path, what);
}

// The file's text; nothing when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  // Three outcomes: text, an empty optional for a missing file, or an error. Callers have to test
  // the Result before the optional inside it.
  auto text = read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (is_not_found(text.error())) return std::optional<std::string>{};
  return fail(io_error(text.error(), path, "failed to read"));
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so
  // it becomes 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

fs::path checkpoint_path(const fs::path& root, std::string_view session_id) {
  // Root "/w" and id "s1" give /w/.tolvo/agent-state/s1.json. The id goes in unchanged, so
  // functions that touch the file run check_session_id first.
  return state_dir(root) / fmt::format("{}.json", session_id);
}

std::string to_json(const PauseCheckpoint& cp) {
  // OrderedJson keeps the keys in the order they are set here. A key renamed here must be renamed
  // in from_json too, or files written earlier stop loading or lose the value.
  json::OrderedJson j;
  j["session_id"] = cp.session_id;
  j["assistant_message_id"] = cp.assistant_message_id;
  j["user_message_id"] = cp.user_message_id;
  j["tool_call_id"] = cp.tool_call_id;
  j["kind"] = cp.kind;
  j["partial_text"] = cp.partial_text;
  j["updated_at"] = cp.updated_at;
  j["persisted"] = cp.persisted;
  return json::dump(j, 2);
}

Result<PauseCheckpoint> from_json(std::string_view text) {
  auto rec = json::parse_record(text);
  if (!rec) return fail(std::move(rec.error()));
  PauseCheckpoint cp;
  // Maps each string key to the field it fills. A missing optional key leaves "", whereas a
  // missing required one fails the whole read; presence is all that is required here, and the
  // flush tests for empty ids itself.
  struct Text {
    const char* key;
    std::string* out;
    bool required;
  } texts[] = {
      {"session_id", &cp.session_id, true},       {"assistant_message_id", &cp.assistant_message_id, true},
      {"user_message_id", &cp.user_message_id, false}, {"tool_call_id", &cp.tool_call_id, true},
      {"kind", &cp.kind, true},                   {"partial_text", &cp.partial_text, false},
  };
  // Stops at the first bad key in table order, so the caller gets one error and no half-filled
  // checkpoint.
  for (const Text& t : texts) {
    auto v = t.required ? json::required_string(*rec, t.key) : json::string_or(*rec, t.key, "");
    if (!v) return fail(std::move(v.error()));
    *t.out = std::move(*v);
  }
  auto at = json::required_u64(*rec, "updated_at");
  if (!at) return fail(std::move(at.error()));
  cp.updated_at = *at;
  // A file without this key reads as not persisted, so the shutdown flush will still pick it up.
  auto persisted = json::bool_or(*rec, "persisted", false);
  if (!persisted) return fail(std::move(persisted.error()));
  cp.persisted = *persisted;
  return cp;
}

Result<fs::path> write_checkpoint_at(const fs::path& root, const PauseCheckpoint& cp) {
  if (auto ok = check_session_id(cp.session_id); !ok) return fail(std::move(ok.error()));
  std::error_code ec;
  const fs::path dir = state_dir(root);
  // Creates missing parents too, and an existing folder is no error, so the first write in a
  // workspace needs no setup.
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec, dir, "failed to create"));

  // The stamp goes on a copy: the caller's object stays unchanged, and whatever updated_at it
  // holds is ignored.
  PauseCheckpoint copy = cp;
  copy.updated_at = now_secs();
  const std::string text = to_json(copy);
  const fs::path final_path = checkpoint_path(root, cp.session_id);
  if (Status s = write_file_atomic(final_path, text); !s) return fail(io_error(s.error(), final_path, "failed to write"));
  log::debug(kTarget, "wrote pause checkpoint",
             {{"path", final_path.native()}, {"session_id", cp.session_id}, {"tool_call_id", cp.tool_call_id}});
  return final_path;
}


Result<std::optional<PauseCheckpoint>> load_checkpoint_at(const fs::path& root, std::string_view session_id) {
  if (auto ok = check_session_id(session_id); !ok) return fail(std::move(ok.error()));
  const fs::path path = checkpoint_path(root, session_id);
  auto text = read_text(path);
  if (!text) return fail(std::move(text.error()));
  // The outer Result says the read worked and the inner optional says whether there was a file; an
  // empty file is present and goes on to the parser.
  if (!*text) return std::optional<PauseCheckpoint>{};
  auto cp = from_json(**text);
  if (!cp) return fail(std::move(cp.error()));
  return std::optional<PauseCheckpoint>(std::move(*cp));
}

Status mark_persisted_at(const fs::path& root, std::string_view session_id) {
  // The load validates the id and the write goes through write_checkpoint_at, so marking also
  // refreshes updated_at, even on a checkpoint that was already persisted.
  auto cp = load_checkpoint_at(root, session_id);
  if (!cp) return fail(std::move(cp.error()));
  if (!*cp) return {};
  (*cp)->persisted = true;
  auto written = write_checkpoint_at(root, **cp);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Status clear_checkpoint_at(const fs::path& root, std::string_view session_id) {
  if (auto ok = check_session_id(session_id); !ok) return fail(std::move(ok.error()));
  const fs::path path = checkpoint_path(root, session_id);
  std::error_code ec;
  // remove returns false both for a missing file and for a failure; only `ec` tells them apart,
  // which is why it is tested after this branch.
  if (fs::remove(path, ec)) {
    log::debug(kTarget, "cleared pause checkpoint", {{"path", path.native()}, {"session_id", session_id}});
    return {};
  }
  if (ec) return fail(io_error(ec, path, "failed to remove"));
  return {};
}


Result<std::vector<PauseCheckpoint>> list_checkpoints_at(const fs::path& root) {
  std::vector<PauseCheckpoint> out;
  const fs::path dir = state_dir(root);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // The folder exists only after a first write, so its absence means an empty list.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(io_error(ec, dir, "failed to list"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec, dir, "failed to list"));
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    // "x.json" only: not a temporary file, not "json", not ".json".
    if (!name.ends_with(".json") || name.size() == 5) continue;
    auto text = read_text(path);
    // Another caller may clear a file between the directory step and this read. That gives an
    // empty optional, logged as "file vanished", and the listing continues.
    if (!text || !*text) {
      log::warn(kTarget, "failed to read pause checkpoint",
                {{"path", path.native()}, {"error", text ? "file vanished" : text.error().chain()}});
      continue;
    }
    auto cp = from_json(**text);
    if (!cp) {
      log::warn(kTarget, "skipping invalid pause checkpoint", {{"path", path.native()}, {"error", cp.error().chain()}});
      continue;
    }
    out.push_back(std::move(*cp));
  }
  // A failed increment can leave the iterator at the end, which exits the loop before the check
  // inside it runs. Without this test a partial list would pass as complete.
  if (ec) return fail(io_error(ec, dir, "failed to list"));
  // Directory order is unspecified, so sorting makes the result repeatable. Ids compare as text:
  // "s10" comes before "s2".
  std::stable_sort(out.begin(), out.end(),
                   [](const PauseCheckpoint& a, const PauseCheckpoint& b) { return a.session_id < b.session_id; });
  return out;
}

}  // namespace tolvo::agent::checkpoint
