#include "src/host/git_status.h"

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/git_project_fs/names.h"
#include "src/git_project_fs/worktree.h"
#include "src/paths/scoping.h"

namespace tolvo::host {
namespace {

constexpr const char* kIdsRequired = "project_id and session_id are required";

// The word git receives (trimmed, as the status read trims it) must not read
// as an option; an absent or blank value gives git a fixed default.
bool safe_option_word(const std::optional<std::string>& value) {
  return !value || git_project_fs::safe_git_word(utf8::trim(*value));
}

}  // namespace

GitStatusRequest parse_git_status_request(const nlohmann::json& line) {
  GitStatusRequest r;
  r.request_id = json::string_member(line, "request_id").value_or("");
  r.session_id = json::string_member(line, "session_id").value_or("");
  r.project_id = json::string_member(line, "project_id").value_or("");
  r.authenticated_clone_url = json::string_member(line, "authenticated_clone_url");
  r.remote_name = json::string_member(line, "remote_name");
  r.default_branch = json::string_member(line, "default_branch");
  if (line.is_object()) {
    if (auto it = line.find("allow_base_ahead_fallback"); it != line.end() && it->is_boolean()) {
      r.allow_base_ahead_fallback = it->get<bool>();
    }
  }
  return r;
}

std::string git_status_result_line(const GitStatusRequest& request,
                                   const Result<git_project_fs::status::WorktreeStatus>& outcome) {
  json::OrderedJson j;
  j["type"] = "git_status_result";
  j["request_id"] = request.request_id;
  j["session_id"] = request.session_id;
  j["success"] = outcome.has_value();
  if (!outcome) {
    j["error"] = outcome.error().message();
  } else {
    j["dirty_count"] = outcome->dirty_count;
    j["ahead_count"] = outcome->ahead_count;
    j["ahead_state"] = outcome->ahead_state;
    j["head_branch"] = outcome->head_branch;
    j["head_commit_sha"] = outcome->head_commit_sha;
  }
  return json::dump(j);
}

boost::asio::awaitable<Result<git_project_fs::status::WorktreeStatus>> inspect(const GitStatusRequest& request,
                                                                                 std::filesystem::path root) {
  if (!paths::scoping::is_plain_path_segment(request.session_id) ||
      !paths::scoping::is_plain_path_segment(request.project_id)) {
    co_return fail(kIdsRequired);
  }
  if (!safe_option_word(request.remote_name)) {
    co_return fail("remote_name must not start with '-' or contain control characters");
  }
  if (!safe_option_word(request.default_branch)) {
    co_return fail("default_branch must not start with '-' or contain control characters");
  }
  // Named, not braced in the call: g++ 12 mishandles braced temporaries passed to coroutines.
  git_project_fs::status::StatusOptions options{request.authenticated_clone_url, request.remote_name,
                                                request.default_branch, request.allow_base_ahead_fallback};
  co_return co_await git_project_fs::worktree_status(std::move(root), request.project_id, request.session_id,
                                                     std::move(options));
}

}  // namespace tolvo::host
