/*
 * Turns the bytes of a socket into one parsed request at a time. read_request reads up to the
 * blank line that ends the head, lets parse_head split it and work out the body length, then reads
 * as much of the body as is still to come. The caller's buffer links the calls: a read may bring
 * in more than one request, and what is left over stays there, so one connection needs the same
 * buffer throughout.
 */
#include "tests/support/http_core/request.h"

#include <cctype>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvo::http_core {

namespace asio = boost::asio;

namespace {

// Completions yield the error code as a value in a tuple instead of throwing it, so a closed
// connection is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The head's method, path and headers, and its body length; none when malformed.
std::optional<HttpExchange> parse_head(std::string_view head, size_t& content_length) {
  HttpExchange x;
  const size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  // For "POST /mcp HTTP/1.1" the spaces are at 4 and 9: the method is the first 4 characters and
  // the path the 4 from index 5.
  x.method = std::string(request_line.substr(0, sp1));
  x.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  content_length = 0;
  for (size_t pos = line_end + 2; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(std::string(line.substr(0, colon)));
    std::string value = trim_blanks(line.substr(colon + 1));
    if (name == "content-length") {
      const auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
      // The number must fill the value: "12a" stops early, an empty or overflowing one sets ec,
      // and each makes the head malformed.
      if (ec != std::errc() || at != value.data() + value.size()) return std::nullopt;
    }
    x.headers[name] = std::move(value);
  }
  return x;
}

}  // namespace

std::string HttpExchange::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

asio::awaitable<std::optional<HttpExchange>> read_request(asio::ip::tcp::socket& socket, std::string& buf) {
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (ec) co_return std::nullopt;
  size_t length = 0;
  std::optional<HttpExchange> x = parse_head(std::string_view(buf).substr(0, n), length);
  buf.erase(0, n);
  if (!x) co_return std::nullopt;
  // Part or all of the body may have come with the head: with 10 of 25 bytes in buf, 15 are read.
  if (buf.size() < length) {
    auto [ec2, m] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                              asio::transfer_exactly(length - buf.size()), kTuple);
    if (ec2) co_return std::nullopt;
  }
  x->body = buf.substr(0, length);
  buf.erase(0, length);
  co_return x;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace tolvo::http_core
