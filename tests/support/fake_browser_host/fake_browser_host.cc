/*
 * Plays a browser host for tests: it answers JSON-RPC requests over HTTP from a script and
 * remembers what it was asked. Each request is recorded and matched with its scripted reply under
 * one lock, and the answer is then built outside it. Where the script says nothing, tools are
 * listed from the client's own catalog and a tool call echoes its arguments. check_script is not
 * called by the constructor, so callers run it first; the handler reads the script's values by the
 * types it checks.
 */
#include "tests/support/fake_browser_host/fake_browser_host.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "src/agent/tools/mcp/catalog.h"

namespace tolvo::fake_browser {

using http_core::HttpAnswer;
using http_core::HttpExchange;

namespace {

// Sent when a script asks for an image with true and brings no data of its own.
constexpr const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// What the host lists: the browser tools of the client's embedded catalog,
// and a tool of the host's own that the client must not offer.
Json default_listing() {
  // Built from the catalog at run time, so the listing follows the client's tools; the catalog's
  // `parameters` become `inputSchema` on the wire.
  Json tools = Json::array();
  for (const agent::tools::mcp::catalog::CatalogTool& t : agent::tools::mcp::catalog::parse_catalog().tools) {
    tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.parameters}});
  }
  tools.push_back({{"name", "browser_prepare"},
                   {"description", "Prepare the browser view (host internal)."},
                   {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}});
  return tools;
}

// Returns the first problem found, or nothing when the reply is well formed. `where` leads to the
// spot, as in "replies.x[1].delay_ms must be a non-negative integer".
std::optional<std::string> check_reply(const Json& reply, const std::string& where) {
  if (!reply.is_object()) return where + " must be an object";
  for (const auto& [key, value] : reply.items()) {
    const std::string at = where + "." + key;
    if (key == "text" || key == "raw") {
      if (!value.is_string()) return at + " must be a string";
    } else if (key == "image") {
      // A missing `data` reads as null and so fails the string test like a wrong type does. False
      // is refused too; a reply without an image leaves the key out.
      if (value != Json(true) && !(value.is_object() && value.value("data", Json()).is_string())) {
        return at + " must be true or an object with a string data";
      }
    } else if (key == "content") {
      if (!value.is_array()) return at + " must be an array";
    } else if (key == "isError") {
      if (!value.is_boolean()) return at + " must be a boolean";
    } else if (key == "status") {
      // The type is tested first because reading a non-number as int would throw. 100 and 599
      // themselves are accepted.
      if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599) {
        return at + " must be an HTTP status";
      }
    } else if (key == "delay_ms") {
      if (!value.is_number_unsigned()) return at + " must be a non-negative integer";
    } else if (key != "result" && key != "error") {
      // `result` and `error` may hold any value. Every other key is refused, so a misspelt one
      // shows up instead of being ignored.
      return fmt::format("{}: unknown key \"{}\"", where, key);
    }
  }
  return std::nullopt;
}

// The content items of a scripted reply; none when it scripts no content.
std::optional<Json> scripted_content(const Json& reply) {
  // Explicit content wins, and text and image beside it are then ignored. A null reply contains no
  // keys, so it falls through to the "none" case.
  if (reply.contains("content")) return reply["content"];
  if (!reply.contains("text") && !reply.contains("image")) return std::nullopt;
  Json items = Json::array();
  if (reply.contains("text")) items.push_back({{"type", "text"}, {"text", reply["text"]}});
  if (reply.contains("image")) {
    const Json& image = reply["image"];
    if (image.is_object()) {
      items.push_back({{"type", "image"}, {"data", image["data"]},
                       {"mimeType", image.value("mimeType", std::string("image/png"))}});
    } else {
      items.push_back({{"type", "image"}, {"data", kPng1x1}, {"mimeType", "image/png"}});
    }
  }
  return items;
}

}  // namespace

std::optional<std::string> check_script(const Json& script) {
  if (!script.is_object()) return "the script must be a JSON object";
  for (const auto& [key, value] : script.items()) {
    if (key == "token") {
      if (!value.is_string() || value.get<std::string>().empty()) return "token must be a non-empty string";
    } else if (key == "tools") {
      if (!value.is_array()) return "tools must be an array";
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_object() || !value[i].value("name", Json()).is_string()) {
          return fmt::format("tools[{}] needs a string name", i);
        }
      }
    } else if (key == "replies") {
      if (!value.is_object()) return "replies must be an object";
      for (const auto& [name, replies] : value.items()) {
        const std::string where = "replies." + name;
        // A single reply stands for every call; an array gives one reply per call, and each
        // element is checked under its own index.
        if (!replies.is_array()) {
          if (auto bad = check_reply(replies, where)) return bad;
          continue;
        }
        for (size_t i = 0; i < replies.size(); ++i) {
          if (auto bad = check_reply(replies[i], fmt::format("{}[{}]", where, i))) return bad;
        }
      }
    } else {
      return fmt::format("unknown key \"{}\"", key);
    }
  }
  return std::nullopt;
}

FakeBrowserHost::FakeBrowserHost(Json script, std::optional<std::string> state_file, std::optional<std::string> record)
    : script_(std::move(script)), record_(std::move(record)) {
  const std::string token = script_.value("token", std::string(kDefaultToken));
  // The handler uses script_ and record_, which the initialiser list has set before the server is
  // created.
  server_ = std::make_unique<http_core::RpcHttpServer>([this](const HttpExchange& x) { return handle(x); }, token);
  if (state_file) {
    namespace fs = std::filesystem;
    // The state file can only be written now that the server has its URL. Failing to make the
    // folder or write the file is ignored, and the host runs on without it.
    std::error_code ec;
    fs::create_directories(fs::path(*state_file).parent_path(), ec);
    (void)write_file_atomic(*state_file, Json{{"url", server_->url()}, {"token", token}}.dump() + "\n");
  }
}

// The server goes first, while the lock, the call list and the script that its handler uses still
// exist.
FakeBrowserHost::~FakeBrowserHost() { server_.reset(); }

std::string FakeBrowserHost::url() const { return server_->url(); }
std::string FakeBrowserHost::token() const { return server_->token(); }

// The caller holds mu_, which guards the counters in used_. A null result means that nothing is
// scripted and the default answer applies.
Json FakeBrowserHost::take_reply(const std::string& key) {
  const Json& all = script_.value("replies", Json::object());
  if (!all.contains(key)) return Json();
  const Json& replies = all[key];
  if (!replies.is_array()) return replies;
  size_t& used = used_[key];
  // Each key has its own position. With two replies scripted, the first two calls take them in
  // order and the third gets null, hence the default.
  return used < replies.size() ? replies[used++] : Json();
}

HttpAnswer FakeBrowserHost::handle(const HttpExchange& x) {
  // Parsing without exceptions turns a malformed body into a value that is not an object. It is
  // still recorded, with a null id and an empty method, and ends in the "Method not found" answer.
  const Json message = Json::parse(x.body, nullptr, false);
  const bool object = message.is_object();
  const Json id = object ? message.value("id", Json()) : Json();
  const std::string method = object && message.value("method", Json()).is_string() ? message["method"].get<std::string>()
                                                                                      : std::string();
  const Json params = object ? message.value("params", Json()) : Json();
  const std::string tool = method == "tools/call" && params.is_object() && params.value("name", Json()).is_string()
                               ? params["name"].get<std::string>()
                               : std::string();
  Json reply;
  {
    // Recording and choosing the reply share one lock, so with simultaneous requests the scripted
    // replies are handed out in the same order as the calls are listed.
    std::lock_guard lock(mu_);
    calls_.push_back({id, method, params, x.body});
    if (record_) {
      std::ofstream(*record_, std::ios::app) << Json{{"id", id}, {"method", method}, {"params", params}}.dump() << "\n";
    }
    // Waiters wake once the call is recorded, which may be before its answer is sent, however long
    // the scripted delay.
    cv_.notify_all();
    if (method == "tools/list") reply = take_reply(method);
    if (method == "tools/call") reply = take_reply(tool);
  }

  HttpAnswer answer;
  // Reading a key with a default throws on null, so a call without a scripted reply needs the
  // object test.
  answer.delay = std::chrono::milliseconds(reply.is_object() ? reply.value("delay_ms", 0) : 0);
  Json body = {{"jsonrpc", "2.0"}, {"id", id}};
  // The first key present decides: status, then raw, then error, then result. The delay is already
  // set and applies to all of them.
  if (reply.contains("status")) {
    answer.status = reply["status"].get<int>();
    answer.content_type = "text/plain";
    answer.body = "fault";
    return answer;
  }
  if (reply.contains("raw")) {
    // Sent exactly as scripted, without the JSON-RPC envelope, so a test can deliver a body that
    // is not valid JSON.
    answer.body = reply["raw"].get<std::string>();
    return answer;
  }
  if (reply.contains("error")) {
    body["error"] = reply["error"];
  } else if (reply.contains("result")) {
    body["result"] = reply["result"];
  } else if (method == "tools/list") {
    body["result"] = {{"tools", script_.contains("tools") ? script_["tools"] : default_listing()}};
  } else if (method == "tools/call") {
    // Unless content is scripted, the tool's name and arguments come back as text, so a test can
    // see what arrived.
    Json echo = {{"name", tool}, {"arguments", params.is_object() ? params.value("arguments", Json()) : Json()}};
    Json result = {{"content", scripted_content(reply).value_or(Json::array({{{"type", "text"}, {"text", echo.dump()}}}))}};
    if (reply.is_object() && reply.value("isError", false)) result["isError"] = true;
    body["result"] = std::move(result);
  } else {
    body["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  answer.body = body.dump();
  return answer;
}

std::vector<Call> FakeBrowserHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeBrowserHost::tool_calls(const std::string& name) const {
  std::vector<Call> out;
  // calls() returns a copy and has released the lock by now, so entries can be moved out without
  // touching the record.
  for (Call& c : calls()) {
    if (c.method == "tools/call" && c.params.is_object() && c.params.value("name", Json()) == name) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

bool FakeBrowserHost::wait_calls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts all calls since the start, not just new ones: it returns at once when `n` are already
  // there, and false when the time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace tolvo::fake_browser
