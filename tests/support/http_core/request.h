// Reading HTTP/1.1 requests off a socket, for the loopback test doubles
// (rpc_http_server, fake_mcp_server, fake_llm_proxy): the head, then a Content-Length body.
// No chunked request bodies, no pipelining limits; the doubles' clients send
// neither.
//
// Runs on whatever strand owns the socket; holds no state of its own.
#ifndef TOLVO_TESTS_SUPPORT_HTTP_CORE_REQUEST_H_
#define TOLVO_TESTS_SUPPORT_HTTP_CORE_REQUEST_H_

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolvo::http_core {

struct HttpExchange {
  std::string method;  // "POST", ...
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;

  // The header's value; empty when absent. `name` is lower-case.
  std::string header(const std::string& name) const;
};

// The next request on `socket`. `buf` carries bytes read past one request
// over to the next call. None when the peer went away, a read failed or the
// head is malformed: the caller closes the connection.
boost::asio::awaitable<std::optional<HttpExchange>> read_request(boost::asio::ip::tcp::socket& socket,
                                                                 std::string& buf);

// The reason phrase the doubles write for `status` ("Status" for others).
const char* reason_phrase(int status);

}  // namespace tolvo::http_core

#endif  // TOLVO_TESTS_SUPPORT_HTTP_CORE_REQUEST_H_
