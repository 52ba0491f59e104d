#include "src/agent/tools/mcp/json_rpc.h"

#include <type_traits>

#include <fmt/format.h>

namespace tolvo::agent::tools::mcp::json_rpc {

using json::OrderedJson;

namespace {

// The value builder that records where the text stops being JSON instead
// of throwing: texts from a peer or the model are often not JSON, and a
// throw per text is costly. A number beyond a double's range is a fault too.
class FaultRecorder : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
 public:
  explicit FaultRecorder(OrderedJson& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    fault_byte = position;
    out_of_range = std::is_same_v<Exception, OrderedJson::out_of_range>;
    return json_sax_dom_parser::parse_error(position, last_token, ex);
  }

  std::size_t fault_byte = 0;
  bool out_of_range = false;
};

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

OrderedJson request(std::string method, OrderedJson params) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = 1;
  out["method"] = std::move(method);
  out["params"] = std::move(params);
  return out;
}

const std::string* string_member(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<OrderedJson> answer(const OrderedJson& message, std::string_view missing) {
  if (!message.is_object()) return fail(std::string(missing));
  if (const auto error = message.find("error"); error != message.end()) {
    if (const std::string* text = string_member(*error, "message")) return fail(*text);
    return fail("MCP error");
  }
  if (const auto result = message.find("result"); result != message.end()) return *result;
  return fail(std::string(missing));
}

Result<OrderedJson> parse(std::string_view text) {
  OrderedJson value;
  FaultRecorder builder(value);
  if (OrderedJson::sax_parse(text, &builder)) return value;
  if (builder.out_of_range) return fail(fmt::format("number out of range at byte {}", builder.fault_byte));
  if (builder.fault_byte > text.size()) return fail(fmt::format("unexpected end of input at byte {}", text.size()));
  return fail(fmt::format("syntax error at byte {}", builder.fault_byte));
}

std::optional<OrderedJson> parse_object(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  Result<OrderedJson> value = parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace tolvo::agent::tools::mcp::json_rpc
