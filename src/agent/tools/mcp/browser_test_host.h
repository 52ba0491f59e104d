// A small in-app browser host for the browser tool's tests, on the local
// hosts' HTTP core: "tools/list" answers `tools`, "tools/call" answers the
// scripted response of its tool name, else echoes {"name", "arguments"} in
// one text item. Every call's params are recorded. Thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_MCP_BROWSER_TEST_HOST_H_
#define TOLVO_SRC_AGENT_TOOLS_MCP_BROWSER_TEST_HOST_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/json/strict.h"
#include "tests/support/fake_desktop_host/rpc_http_server.h"

namespace tolvo::agent::tools::mcp::testing {

class BrowserTestHost {
 public:
  // `tools`: the listing's names; `responses`: tool name -> the response's
  // members beside `jsonrpc` and `id` ({"result": ...} or {"error": ...}).
  explicit BrowserTestHost(std::vector<std::string> tools = {}, std::map<std::string, std::string> responses = {})
      : tools_(std::move(tools)),
        responses_(std::move(responses)),
        server_([this](const fake_host::HttpExchange& x) { return answer(x); }, "tok") {}

  std::string url() const { return server_.url(); }
  std::string token() const { return server_.token(); }

  // The compact params of every "tools/call", in arrival order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  fake_host::HttpAnswer answer(const fake_host::HttpExchange& x) {
    json::OrderedJson request = json::OrderedJson::parse(x.body);
    json::OrderedJson response = json::OrderedJson::object();
    response["jsonrpc"] = "2.0";
    response["id"] = request["id"];
    const std::string method = request["method"];
    if (method == "tools/list") {
      json::OrderedJson list = json::OrderedJson::array();
      for (const std::string& name : tools_) list.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
      response["result"]["tools"] = std::move(list);
      return reply(response);
    }
    const json::OrderedJson& params = request["params"];
    {
      std::lock_guard lock(mu_);
      calls_.push_back(json::dump(params));
    }
    if (auto it = responses_.find(params["name"]); it != responses_.end()) {
      const json::OrderedJson scripted = json::OrderedJson::parse(it->second);
      for (const auto& [key, value] : scripted.items()) response[key] = value;
    } else {
      json::OrderedJson item = {{"type", "text"}, {"text", json::dump(params)}};
      response["result"]["content"] = json::OrderedJson::array({std::move(item)});
    }
    return reply(response);
  }

  static fake_host::HttpAnswer reply(const json::OrderedJson& response) {
    fake_host::HttpAnswer answer;
    answer.body = json::dump(response);
    return answer;
  }

  const std::vector<std::string> tools_;
  const std::map<std::string, std::string> responses_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  fake_host::RpcHttpServer server_;  // last: its thread stops before the rest goes
};

}  // namespace tolvo::agent::tools::mcp::testing

#endif  // TOLVO_SRC_AGENT_TOOLS_MCP_BROWSER_TEST_HOST_H_
