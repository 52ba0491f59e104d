// tolvo-history SESSION.json: prints the model messages that a session's
// stored history becomes (the cold conversion, with the clearing of old tool
// results) and their token estimate. A development tool.
//
// SESSION.json: {"session": <Session record>, "messages": [<Message>...],
// "context_window": N}, records in the workspace manager's JSON form. The
// window defaults to the largest of the messages' windows, else 128000.
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/estimate.h"
#include "src/agent/history/history.h"
#include "src/agent/tools/registry/rows.h"
#include "src/runner/utils.h"

namespace tolvo {
namespace {

constexpr uint64_t kDefaultWindow = 128000;
constexpr size_t kShown = 100;

// `text` on one line, cut to kShown bytes.
std::string brief(std::string_view text) {
  // Invalid UTF-8 is replaced first, so the cut works on valid text. Changing single bytes is then
  // harmless, because a newline or tab byte does not occur inside a multi-byte character.
  std::string flat = utf8::lossy(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (flat.size() <= kShown) return flat;
  // The count is the size of the text as passed in, not of the cut or repaired copy. The ellipsis
  // and the count come on top of the kShown bytes.
  return fmt::format("{}… ({} bytes)", utf8::cut(flat, kShown), text.size());
}

const char* role_name(llm::Role role) {
  switch (role) {
    case llm::Role::kSystem: return "system";
    case llm::Role::kUser: return "user";
    case llm::Role::kAssistant: return "assistant";
  }
  return "?";
}

// Prints one line for a part of a known kind and nothing for another. `cleared` is a running total
// that the caller keeps across all messages, so it is added to and not reset here.
void print_part(const llm::Part& part, size_t& cleared) {
  if (const auto* t = std::get_if<llm::TextPart>(&part)) {
    fmt::print("    text: {}\n", brief(t->text));
  } else if (const auto* i = std::get_if<llm::ImagePart>(&part)) {
    fmt::print("    image: {} ({} base64 bytes)\n", i->media_type, i->data.size());
  } else if (const auto* r = std::get_if<llm::ToolResultPart>(&part)) {
    std::string text;
    // Text pieces are joined without a separator and other content is left out, so a result
    // holding only an image prints as empty text.
    for (const auto& c : r->content) {
      if (const auto* t = std::get_if<llm::TextPart>(&c)) text += t->text;
    }
    // A cleared result is recognised by how its joined text starts, so this has to use the same
    // prefix constant as the history code.
    const bool was_cleared = text.starts_with(agent::history::kClearedPrefix);
    cleared += was_cleared ? 1 : 0;
    fmt::print("    tool result {} ({}){}: {}\n", r->call_id, r->name, was_cleared ? " CLEARED" : "", brief(text));
  } else if (const auto* c = std::get_if<llm::ToolCall>(&part)) {
    fmt::print("    tool call {} {}({})\n", c->id, c->name, brief(c->arguments));
  } else if (const auto* k = std::get_if<llm::ReasoningPart>(&part)) {
    fmt::print("    reasoning: {}\n", brief(k->text));
  }
}

// Reads and converts the file; `window` is set only once every record has parsed. A missing
// "session" leaves a default record and a missing "messages" an empty list, and neither is an
// error.
Result<session::Session> load(const std::string& path, uint64_t& window) {
  auto text = read_file(path);
  if (!text) return fail(fmt::format("cannot read {}: {}", path, text.error().message()));
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(std::move(doc.error()).context("parsing " + path));
  if (!doc->is_object()) return fail("expected an object with \"session\" and \"messages\"");
  google::protobuf::util::JsonParseOptions options;
  // Records may carry fields that this build's messages do not define; without this option one
  // such field would fail the whole load.
  options.ignore_unknown_fields = true;
  proto::Session record;
  if (doc->contains("session")) {
    const auto status = google::protobuf::util::JsonStringToMessage(json::dump((*doc)["session"]), &record, options);
    if (!status.ok()) return fail("session: " + std::string(status.message()));
  }
  runner::utils::ManagerMessages messages;
  uint64_t largest = 0;
  for (const auto& m : doc->value("messages", json::Json::array())) {
    proto::Message* out = messages.Add();
    const auto status = google::protobuf::util::JsonStringToMessage(json::dump(m), out, options);
    if (!status.ok()) return fail("message: " + std::string(status.message()));
    // Windows of 0 or less count as not given. With messages at 8000 and 200000, `largest` ends at
    // 200000.
    if (out->context_window() > 0) largest = std::max<uint64_t>(largest, out->context_window());
  }
  // A "context_window" in the file wins over the windows of the messages, even when it is smaller.
  window = doc->value("context_window", largest > 0 ? largest : kDefaultWindow);
  session::Session s = runner::utils::session_from_manager(record.id(), record, std::move(messages));
  // Replaces whatever window the conversion chose, so the history code works with the same number
  // that is printed at the end.
  s.context_window = window;
  return s;
}

// Returns 2 for wrong usage, 1 when the file does not load and 0 otherwise. Errors go to stderr,
// which keeps stdout for the listing.
int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvo-history SESSION.json\n");
    return 2;
  }
  uint64_t window = 0;
  auto loaded = load(argv[1], window);
  if (!loaded) {
    std::fprintf(stderr, "tolvo-history: %s\n", loaded.error().chain().c_str());
    return 1;
  }
  const session::Session& s = *loaded;
  // The same `clearable` goes to the estimate below. Passing a different rule to one of them would
  // make the printed total describe other messages than the ones listed.
  const auto messages = agent::history::to_model_messages(s, {}, std::nullopt, std::nullopt, {}, false,
                                                          agent::tools::registry::clearable);
  size_t cleared = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    fmt::print("[{}] {} ({} tokens)\n", i, role_name(messages[i].role),
               agent::history::estimate_message_tokens(messages[i]));
    for (const llm::Part& p : messages[i].parts) print_part(p, cleared);
  }
  // Rows are the stored messages and model messages are what they convert to, so the two counts
  // need not agree.
  fmt::print("rows: {}  model messages: {}  cleared tool results: {}\n", s.messages.size(), messages.size(), cleared);
  fmt::print("estimate: {} tokens (base overhead {}, context window {})\n",
             agent::history::estimate_model_facing_tokens(s, {}, std::nullopt, agent::tools::registry::clearable),
             agent::history::base_overhead(s),
             window);
  return 0;
}

}  // namespace
}  // namespace tolvo

int main(int argc, char** argv) { return tolvo::run(argc, argv); }
