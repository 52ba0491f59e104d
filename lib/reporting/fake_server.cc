#include "lib/reporting/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::reporting {

std::vector<EnvelopeItem> parse_envelope(const std::string& body) {
  std::vector<EnvelopeItem> items;
  size_t pos = body.find('\n');
  if (pos == std::string::npos) return items;
  const Json envelope = Json::parse(body.substr(0, pos), nullptr, false);
  ++pos;
  while (pos < body.size()) {
    const size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) break;
    EnvelopeItem item;
    item.envelope = envelope;
    item.header = Json::parse(body.substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    size_t len = item.header.value("length", size_t{0});
    if (!item.header.contains("length")) {
      const size_t end = body.find('\n', pos);
      len = (end == std::string::npos ? body.size() : end) - pos;
    }
    item.payload = Json::parse(body.substr(pos, len), nullptr, false);
    pos += len;
    if (pos < body.size() && body[pos] == '\n') ++pos;
    items.push_back(std::move(item));
  }
  return items;
}

FakeServer::FakeServer() {
  listen_fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int stop_pipe[2] = {-1, -1};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!listen_fd_.valid() || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 64) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  stop_read_ = UniqueFd(stop_pipe[0]);
  stop_write_ = UniqueFd(stop_pipe[1]);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  const char b = 'x';
  (void)!::write(stop_write_.get(), &b, 1);
  thread_.join();
}

std::string FakeServer::dsn(std::string_view key) const {
  return fmt::format("http://{}@127.0.0.1:{}/1", key, port_);
}

void FakeServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid()) handle(std::move(fd));
    }
  }
}

void FakeServer::handle(UniqueFd fd) {
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      const std::string lower = utf8::ascii_lower(data.substr(0, header_end));
      const size_t cl = lower.find("content-length:");
      want = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    }
    if (data.size() >= header_end + 4 + want) break;
  }
  RecordedRequest req;
  if (header_end != std::string::npos) {
    const std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        req.headers[utf8::ascii_lower(line.substr(0, colon))] =
            std::string(utf8::trim(line.substr(colon + 1)));
      }
      pos = end + 2;
    }
    req.body = data.substr(header_end + 4, want);
  }
  {
    // Recorded before the reply, so a client that saw the reply finds it here.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    arrived_.notify_all();
  }
  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}";
  (void)write_all(fd.get(), kReply);
}

bool FakeServer::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<RecordedRequest> FakeServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<EnvelopeItem> FakeServer::items() {
  std::vector<EnvelopeItem> out;
  for (const RecordedRequest& r : requests()) {
    for (EnvelopeItem& i : parse_envelope(r.body)) out.push_back(std::move(i));
  }
  return out;
}

std::vector<EnvelopeItem> FakeServer::items_of(std::string_view type) {
  std::vector<EnvelopeItem> out;
  for (EnvelopeItem& i : items()) {
    if (i.header.value("type", "") == type) out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tolvo::reporting
