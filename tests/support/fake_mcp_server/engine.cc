/*
 * Picks the answer to each JSON-RPC message from a script and runs that choice over standard input
 * and output. Engine::respond() takes the next reply queued for the message's method, or lets
 * default_answer() build one, and returns a reply object whose keys tell the transport what to
 * write and when. The engine keeps queue positions and session ids between calls and has no lock
 * of its own, so callers must take turns. serve_stdio() does so by handling one line at a time;
 * read_record() reads back the log it writes.
 */
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::fake_mcp {

namespace {

// The answer to request `id`: {"jsonrpc", "id", key: value}, key "result"
// or "error".
Json rpc_reply(const Json& id, const char* key, Json value) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out[key] = std::move(value);
  return out;
}

Json rpc_result(const Json& id, Json result) { return rpc_reply(id, "result", std::move(result)); }

Json rpc_error(const Json& id, int code, const std::string& text) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = text;
  return rpc_reply(id, "error", std::move(error));
}

// "isError" is present only when true, so a successful result has just "content".
Json text_result(const std::string& text, bool is_error) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({block});
  if (is_error) result["isError"] = true;
  return result;
}

}  // namespace

// The lookup is exact, so `name` must be in lower case. A missing header and an empty one both
// give "".
std::string Seen::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Engine::Engine(Json script) : script_(std::move(script)) {
  // value() throws on anything but an object, so a script of another kind becomes an empty one and
  // gets the defaults.
  if (!script_.is_object()) script_ = Json::object();
}

bool Engine::sessions() const { return script_.value("sessions", false); }

std::string Engine::new_session() {
  // The counter outlives expire_sessions(), so an expired id is not handed out again: after
  // "session-1" expires the next is "session-2".
  std::string id = "session-" + std::to_string(++session_count_);
  sessions_.push_back(id);
  return id;
}

bool Engine::session_known(const std::string& id) const {
  return std::find(sessions_.begin(), sessions_.end(), id) != sessions_.end();
}

void Engine::expire_sessions() { sessions_.clear(); }

// The cursor is the decimal index of the first item wanted. With 5 tools and a page size of 2, the
// pages start at 0, 2 and 4, with "nextCursor" "2", then "4", then none. A start past the end
// gives an empty last page.
Json Engine::page(const std::string& key, const Json& params) const {
  const Json all = script_.value(key, Json::array());
  const size_t size = script_.value("page_size", size_t{0});
  size_t start = 0;
  if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
    start = std::stoul(params["cursor"].get<std::string>());
  }
  Json items = Json::array();
  const size_t end = size == 0 ? all.size() : std::min(all.size(), start + size);
  for (size_t i = start; i < end; ++i) items.push_back(all[i]);
  Json result = Json::object();
  result[key] = std::move(items);
  if (end < all.size()) result["nextCursor"] = std::to_string(end);
  return result;
}

Json Engine::default_answer(const Json& message) {
  const Json id = message.value("id", Json());
  const std::string method = message.value("method", std::string());
  const Json params = message.value("params", Json::object());
  if (method == "initialize") {
    Json caps = Json::object();
    caps["tools"] = Json::object();
    // The key alone decides: an empty "skills" array still announces the extension.
    if (script_.contains("skills")) {
      caps["extensions"] = Json::object();
      caps["extensions"]["io.modelcontextprotocol/skills"] = Json::object();
    }
    Json info = Json::object();
    info["name"] = "fake-mcp";
    info["version"] = "1.0.0";
    Json result = Json::object();
    // Echoes the client's version, so any version it asks for is accepted; the fixed one serves a
    // request that names none.
    result["protocolVersion"] = params.value("protocolVersion", std::string("2025-11-25"));
    result["capabilities"] = std::move(caps);
    result["serverInfo"] = std::move(info);
    if (script_.contains("instructions")) result["instructions"] = script_["instructions"];
    return rpc_result(id, std::move(result));
  }
  if (method == "tools/list") return rpc_result(id, page("tools", params));
  if (method == "skills/list") return rpc_result(id, page("skills", params));
  if (method == "ping") return rpc_result(id, Json::object());
  if (method == "resources/read") {
    const std::string uri = params.value("uri", std::string());
    const Json resources = script_.value("resources", Json::object());
    if (!resources.contains(uri)) return rpc_error(id, -32002, "Resource not found: " + uri);
    Json content = resources[uri];
    if (content.contains("contents")) return rpc_result(id, Json{{"contents", content["contents"]}});
    Json item = Json::object();
    item["uri"] = uri;
    // Copied after "uri" is set, so a "uri" in the script's entry replaces the requested one.
    for (const auto& [key, value] : content.items()) item[key] = value;
    return rpc_result(id, Json{{"contents", Json::array({item})}});
  }
  if (method == "tools/call") {
    const std::string name = params.value("name", std::string());
    const Json args = params.value("arguments", Json::object());
    if (name == "echo") return rpc_result(id, text_result("Echo: " + args.value("message", std::string()), false));
    // A tool's own failure is a successful JSON-RPC reply marked as an error, unlike the unknown
    // tool below.
    if (name == "fail") return rpc_result(id, text_result("it failed", true));
    return rpc_error(id, -32602, "Unknown tool: " + name);
  }
  return rpc_error(id, -32601, "Method not found");
}

Json Engine::respond(const Json& message) {
  const std::string method =
      message.is_object() && message.contains("method") && message["method"].is_string() ? message["method"].get<std::string>()
                                                                                         : std::string();
  const Json id = message.is_object() ? message.value("id", Json()) : Json();
  Json reply = Json::object();
  // The script is never changed; next_reply_ holds the position in each method's queue. With two
  // replies queued, the third call finds 2 < 2 false and falls through to the default.
  const Json queued = script_.contains("replies") ? script_["replies"].value(method, Json::array()) : Json::array();
  size_t& next = next_reply_[method];
  if (next < queued.size()) reply = queued[next++];
  // The first of "message", "result" and "error" wins. The other keys stay in the reply for the
  // transport, and "message" keeps its own id where the other two take the request's.
  if (reply.contains("message")) {
    reply["answer"] = reply["message"];
  } else if (reply.contains("result")) {
    reply["answer"] = rpc_result(id, reply["result"]);
  } else if (reply.contains("error")) {
    reply["answer"] = rpc_reply(id, "error", reply["error"]);
  } else if (!reply.contains("raw") && !reply.value("silent", false) && !reply.value("no_answer", false) &&
             message.is_object() && message.contains("id")) {
    // A queued reply that only sets timing, such as {"delay_ms": 50}, still gets the default
    // answer here. Messages without an id get none.
    reply["answer"] = default_answer(message);
  }
  return reply;
}

int serve_stdio(Json script, const std::optional<std::string>& record) {
  Engine engine(std::move(script));
  std::ofstream log;
  // Appending keeps the messages of earlier runs when a server is restarted on the same file.
  if (record) log.open(*record, std::ios::app);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json message = Json::parse(line, nullptr, false);
    if (log.is_open()) {
      // A line that is not JSON is logged as a JSON string, so each line of the record still
      // parses. The flush lets a reader see it while the server runs.
      log << (message.is_discarded() ? Json(line) : message).dump() << "\n";
      log.flush();
    }
    if (message.is_discarded()) continue;
    // Checked after logging and before respond(), so the call is recorded but gets no reply.
    if (message.is_object() && message.value("method", std::string()) == "tools/call" &&
        message["params"].value("name", std::string()) == "exit") {
      return 0;
    }
    Json reply = engine.respond(message);
    // Sleeps in the only loop, so later messages wait as well.
    if (reply.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int>()));
    if (reply.value("grandchild", false)) {
      // A process of the server's group that keeps standard output open.
      const char* argv[] = {"/bin/sh", "-c", "sleep 600", nullptr};
      // With null file actions and attributes the child inherits standard output and the process
      // group, so the reader sees no end of file until the sleep ends, even if the server has
      // exited.
      pid_t pid = 0;
      posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    if (reply.contains("oversized")) std::cout << std::string(reply["oversized"].get<size_t>(), 'x') << "\n";
    for (const Json& request : reply.value("server_requests", Json::array())) std::cout << request.dump() << "\n";
    // "raw" does not replace an answer here: a reply with "raw" and "result" writes two lines.
    if (reply.contains("raw")) std::cout << reply["raw"].get<std::string>() << "\n";
    if (reply.contains("answer")) std::cout << reply["answer"].dump() << "\n";
    std::cout.flush();
  }
  return 0;
}

// A missing file gives an empty list, and a line that does not parse gives a discarded value
// instead of an exception.
std::vector<Json> read_record(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

}  // namespace tolvo::fake_mcp
