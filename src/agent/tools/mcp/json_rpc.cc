/*
 * Builds the JSON-RPC 2.0 envelopes that are sent and reads the ones that come back, with no state
 * kept between calls. Text takes one of two ways in. parse() checks the nesting depth, runs the
 * non-throwing parser and, on a refusal, makes a second pass to find the offset for the error;
 * read_message() turns an answer that is too deep into an error envelope. A parsed reply then goes
 * to answer(), which picks its result or its failure text.
 */
#include "src/agent/tools/mcp/json_rpc.h"

#include <fmt/format.h>

namespace tolvo::agent::tools::mcp::json_rpc {

using json::OrderedJson;

namespace {

// Where a text stops being JSON, and whether a number out of a double's
// range stopped it: a reader that keeps no value, run only on a text the
// parser refused.
class FaultFinder : public nlohmann::json_sax<OrderedJson> {
 public:
  // Returning true tells the library to read on. These handlers do so for whatever token arrives,
  // which leaves parse_error as the one place where the pass is cut short.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const OrderedJson::exception& ex) override {
    fault_byte = position;
    // For example, `1e999` does not fit a double and is reported with id 406, while a stray
    // character gives an id in the 100s.
    out_of_range = ex.id >= 400 && ex.id < 500;  // the library's out_of_range ids
    return false;
  }

  std::size_t fault_byte = 0;
  bool out_of_range = false;
};

// The views point at string literals, so they stay valid after the call. A code that is not
// listed, such as 299, falls to the placeholder rather than failing.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

// OrderedJson keeps members in the order they were added, so the order of these assignments is the
// order in the sent text.
OrderedJson request(std::string method, OrderedJson params, std::int64_t id) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["method"] = std::move(method);
  out["params"] = std::move(params);
  return out;
}

// The absent `id` is what marks a notification. Setting it to null would make the peer see a
// request.
OrderedJson notification(std::string method, OrderedJson params) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["method"] = std::move(method);
  out["params"] = std::move(params);
  return out;
}

// `id` is taken as JSON rather than as an integer because a peer may use strings as ids, and the
// reply has to repeat the value unchanged.
OrderedJson result_reply(const OrderedJson& id, OrderedJson result) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

OrderedJson error_reply(const OrderedJson& id, int code, std::string message) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = std::move(message);
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

// The pointer refers into `value`, so it must not be used once that document is changed, moved
// from or destroyed.
const std::string* string_member(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // get_ref throws when the type does not match, so the string test has to come before it.
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<OrderedJson> answer(OrderedJson message, std::string_view missing) {
  if (!message.is_object()) return fail(std::string(missing));
  // `error` is looked up first: a message that carries both keys fails, whatever its `result`
  // holds.
  if (const auto error = message.find("error"); error != message.end()) {
    // string_member accepts a value that is not an object, so `"error": null` falls through to the
    // fixed text. An empty `message` is still a string and gives an empty error.
    if (const std::string* text = string_member(*error, "message")) return fail(*text);
    return fail("MCP error");
  }
  if (const auto result = message.find("result"); result != message.end()) return std::move(*result);
  return fail(std::string(missing));
}

Result<OrderedJson> parse(std::string_view text) {
  // Without exceptions: texts from a peer or the model are often not JSON,
  // and a throw per text is costly.
  if (Result<void> bounded = json::check_depth(text); !bounded) return fail(std::move(bounded.error()));
  // With exceptions off, a refusal comes back as a discarded value that says neither where nor
  // why.
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  FaultFinder fault;
  OrderedJson::sax_parse(text, &fault);
  if (fault.out_of_range) return fail(fmt::format("number out of range at byte {}", fault.fault_byte));
  // The library counts bytes from 1 and counts the attempt to read past the end too. `{"a":` has 5
  // bytes and fails at position 6, so it is reported as the end of input at byte 5; `[1] x` fails
  // at 5, within the text, and is a syntax error.
  if (fault.fault_byte > text.size()) return fail(fmt::format("unexpected end of input at byte {}", text.size()));
  return fail(fmt::format("syntax error at byte {}", fault.fault_byte));
}

OrderedJson read_message(std::string_view text) {
  Result<void> bounded = json::check_depth(text);
  // Text within the limit needs no callback. If it is not JSON, the discarded value goes to the
  // caller as it is.
  if (bounded) return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  // The parser's depth counts the containers open around the value, so a
  // container at level kMaxDepth + 1 starts at depth kMaxDepth.
  const OrderedJson::parser_callback_t shallow = [](int depth, OrderedJson::parse_event_t event, OrderedJson&) {
    const bool opens =
        event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start;
    // Refusing a start event drops that container with its content while the parse goes on. With a
    // limit of 3, `[[[[1]]]]` would be read as `[[[]]]`: the outer three start at depths 0, 1 and
    // 2, the fourth at 3.
    return !opens || depth < static_cast<int>(json::kMaxDepth);
  };
  OrderedJson message = OrderedJson::parse(text, shallow, /*allow_exceptions=*/false);
  // Text that is not JSON arrives here as a discarded value, which is not an object, so one test
  // covers it together with arrays and scalars.
  if (!message.is_object() || message.contains("method")) return OrderedJson(OrderedJson::value_t::discarded);
  OrderedJson error = OrderedJson::object();
  // JSON-RPC's code for a parse error. The envelope built here replaces the whole message, so a
  // `result` with holes in it does not reach the caller.
  error["code"] = -32700;
  error["message"] = bounded.error().message();
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  // The id is copied only when the peer sent one; an answer without an id stays without it.
  if (const auto id = message.find("id"); id != message.end()) out["id"] = std::move(*id);
  out["error"] = std::move(error);
  return out;
}

std::optional<OrderedJson> parse_object(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\n\r");
  // Looking at one byte spares plain prose the two passes that parse() makes over text it refuses.
  // Empty or blank text gives npos, which must be tested before indexing.
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  Result<OrderedJson> value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace tolvo::agent::tools::mcp::json_rpc
