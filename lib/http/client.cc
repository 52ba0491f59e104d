#include "lib/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/utf8.h"

namespace tolvo::http {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kInvalidHeaderValue = "invalid HTTP header value";
constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
constexpr std::string_view kRequestFailed = "error sending request for url ({})";
constexpr std::string_view kBodyFailed = "error reading response body";
constexpr std::string_view kBodyTooLarge = "response body larger than {} bytes";
constexpr std::string_view kClientShutDown = "client shut down";
constexpr std::string_view kNoMulti = "curl_multi_init failed";
constexpr std::string_view kNoEasy = "curl_easy_init failed";
// libcurl's default is 16 KiB; a larger receive buffer means fewer reads and
// write callbacks on a fast stream (the curl tool uses this size).
constexpr long kReceiveBufferBytes = 100 * 1024;
constexpr size_t kReceiveRoom = kReceiveBufferBytes;
// A body buffer past one write reserves its pause limit when the limit is at
// most this.
constexpr size_t kMaxReservedLimit = 16 * 1024 * 1024;

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A uniform draw from [0, 1] for retry jitter.
double jitter_draw() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// State of one attempt, shared by the driver strand and the reading coroutine.
struct Transfer {
  Transfer(asio::any_io_executor ex, size_t limit) : wake(ex, 1), limit(limit) {}
  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Set before the transfer starts; touched by the strand only afterwards.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::shared_ptr<const std::string> body;  // every attempt of a request sends the one buffer
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool in_multi = false;
  std::shared_ptr<Driver> driver;

  std::mutex mu;  // guards the fields below
  std::string buffer;
  bool headers_done = false;
  int status = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string error_text;
  long os_errno = 0;  // the OS error behind a failed connect, 0 when none
  bool paused = false;
  bool connected = false;  // a connection was made or reused
  std::optional<std::string> retry_after;  // of the latest response head
  std::vector<Header> response_headers;    // of the latest response head
  std::optional<uint64_t> declared_length;

  WakeChannel wake;  // a sticky wake-up: capacity one, try_send never blocks
  const size_t limit;

  void notify() { wake.try_send(boost::system::error_code{}); }

  // Records the final status; the caller holds `mu`.
  void headers_arrived() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      declared_length = static_cast<uint64_t>(length);
    }
    headers_done = true;
  }
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  explicit Driver(asio::any_io_executor ex)
      : executor_(ex), strand_(asio::make_strand(ex)), timer_(strand_) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Driver() { shutdown(); }

  asio::any_io_executor executor() const { return executor_; }
  size_t active() const { return active_.load(); }

  // False when curl_multi_init failed.
  bool usable() const { return multi_ != nullptr; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t] {
      {
        std::lock_guard lock(t->mu);
        if (t->finished) return;  // dropped before it started
      }
      if (self->multi_ == nullptr) {
        fail_start(*t, CURLE_FAILED_INIT, std::string(kClientShutDown));
        return;
      }
      if (CURLMcode code = curl_multi_add_handle(self->multi_, t->easy); code != CURLM_OK) {
        fail_start(*t, CURLE_FAILED_INIT, curl_multi_strerror(code));
        return;
      }
      self->transfers_[t->easy] = t;
      self->active_.store(self->transfers_.size());
      t->in_multi = true;
    });
  }

  // Stops a transfer whose reader went away.
  void abort(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t] {
      {
        std::lock_guard lock(t->mu);
        t->finished = true;
      }
      self->remove(t.get());
    });
  }

  // The reader drained a paused transfer's buffer.
  void resume(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [self = shared_from_this(), t] {
      if (t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  // Stops every transfer and releases curl; called on destruction of the client.
  void post_shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->shutdown(); });
  }

 private:
  struct Socket {
    explicit Socket(asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : sd(s, fd), fd(fd) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  // Finishes a transfer that never reached the multi handle, so its opener wakes.
  static void fail_start(Transfer& t, CURLcode code, std::string text) {
    {
      std::lock_guard lock(t.mu);
      t.finished = true;
      t.result = code;
      t.error_text = std::move(text);
    }
    t.notify();
  }

  void shutdown() {
    if (multi_ == nullptr) return;
    timer_.cancel();
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      {
        std::lock_guard lock(t->mu);
        if (!t->finished) {
          t->finished = true;
          t->result = CURLE_ABORTED_BY_CALLBACK;
          t->error_text = std::string(kClientShutDown);
        }
      }
      t->notify();
    }
    transfers_.clear();
    active_.store(0);
    for (auto& [fd, s] : sockets_) {
      s->closed = true;
      s->sd.release();
    }
    sockets_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void remove(Transfer* t) {
    auto it = transfers_.find(t->easy);
    if (it == transfers_.end()) return;
    std::shared_ptr<Transfer> keep = it->second;
    transfers_.erase(it);
    active_.store(transfers_.size());
    t->in_multi = false;
    curl_multi_remove_handle(multi_, t->easy);
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Driver*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->closed = true;
        it->second->sd.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket>& s = self->sockets_[fd];
    if (!s) s = std::make_shared<Socket>(self->strand_, fd);
    s->what = what;
    self->arm(s);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Driver*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (ec || !me || me->multi_ == nullptr) return;
      int running = 0;
      curl_multi_socket_action(me->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      me->check_done();
    });
    return 0;
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed) return;
    if ((s->what & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         s->reading = false;
                         if (ec || s->closed) return;
                         self->ready(s, CURL_CSELECT_IN);
                       });
    }
    if ((s->what & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         s->writing = false;
                         if (ec || s->closed) return;
                         self->ready(s, CURL_CSELECT_OUT);
                       });
    }
  }

  void ready(const std::shared_ptr<Socket>& s, int cselect) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, s->fd, cselect, &running);
    check_done();
    arm(s);
  }

  void check_done() {
    if (multi_ == nullptr) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(msg->easy_handle);
      if (it == transfers_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode code = msg->data.result;
      {
        std::lock_guard lock(t->mu);
        t->finished = true;
        t->result = code;
        if (code != CURLE_OK) {
          t->error_text = t->error_buffer[0] != '\0' ? std::string(t->error_buffer) : curl_easy_strerror(code);
          curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &t->os_errno);
        } else if (!t->headers_done) {
          t->headers_arrived();
        }
      }
      remove(t.get());
      t->notify();
    }
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::atomic<size_t> active_{0};
};

namespace {

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t bytes = size * n;
  {
    std::lock_guard lock(t->mu);
    if (t->finished) return 0;  // the reader is gone: fail the transfer
    if (!t->headers_done) t->headers_arrived();
    if (t->buffer.size() >= t->limit) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (bytes > t->buffer.capacity() - t->buffer.size() && t->buffer.size() + bytes > kReceiveRoom &&
        t->limit <= kMaxReservedLimit) {
      // A fast stream fills the buffer up to the pause limit and one more
      // write: take that room once instead of doubling into it, each step a
      // fresh block and a copy. Only written pages are touched.
      t->buffer.reserve(std::max(t->limit + kReceiveRoom, t->buffer.size() + bytes));
    }
    t->buffer.append(data, bytes);
  }
  t->notify();
  return bytes;
}

// Blanks, tabs and the line end around a header value.
std::string_view header_trim(std::string_view v) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t start = v.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return v.substr(start, v.find_last_not_of(kBlank) - start + 1);
}

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t bytes = size * n;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    std::lock_guard lock(t->mu);
    t->retry_after.reset();  // a new response head begins
    t->response_headers.clear();
    return bytes;
  }
  if (line != "\r\n" && line != "\n") {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bytes;
    Header h{std::string(line.substr(0, colon)), std::string(header_trim(line.substr(colon + 1)))};
    std::lock_guard lock(t->mu);
    if (t->headers_done) return bytes;  // a trailer
    if (utf8::ascii_lower(h.name) == "retry-after") t->retry_after = h.value;
    t->response_headers.push_back(std::move(h));
    return bytes;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;  // an interim response; the final one follows
  {
    std::lock_guard lock(t->mu);
    if (!t->headers_done) t->headers_arrived();
  }
  t->notify();
  return bytes;
}

// Waits for the transfer's next wake-up; a cancelled wait unwinds the caller.
awaitable<void> wait(Transfer& t) {
  auto [ec] = co_await t.wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs once a connection is made or reused, before the request is sent.
int prereq_cb(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  std::lock_guard lock(t->mu);
  t->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The name a failed lookup was for: curl says "Could not resolve host: NAME"
// (or "proxy: NAME"); else the URL's host.
std::string unresolved_name(std::string_view curl_text, const std::string& url) {
  for (std::string_view lead : {"host: ", "proxy: "}) {
    if (size_t at = curl_text.find(lead); at != std::string_view::npos) {
      return std::string(curl_text.substr(at + lead.size()));
    }
  }
  std::string host;
  if (CURLU* u = curl_url()) {
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
      host = text;
      curl_free(text);
    }
    curl_url_cleanup(u);
  }
  return host;
}

// What went wrong, in the words callers' error texts look for: a failed
// connect as "error trying to connect: tcp connect error: <OS error>", a
// failed lookup as "dns error: could not resolve host <name>", a time-out
// with "timed out"; curl's own text follows in brackets.
std::string failure_text(const Transfer& t) {
  const std::string curl_text = fmt::format("{}: {}", curl_easy_strerror(t.result), t.error_text);
  switch (t.result) {
    case CURLE_COULDNT_CONNECT: {
      const std::string os =
          t.os_errno != 0 ? std::generic_category().message(static_cast<int>(t.os_errno)) : "connection failed";
      return fmt::format("error trying to connect: tcp connect error: {} ({})", os, curl_text);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("dns error: could not resolve host {} ({})", unresolved_name(t.error_text, t.url), curl_text);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("operation timed out ({})", curl_text);
    default:
      return curl_text;
  }
}

// The caller holds `t.mu` or knows the transfer finished.
Error transfer_error(const Transfer& t, std::string context) {
  return Error::with_cause(TransportError{static_cast<int>(t.result), t.connected}, failure_text(t))
      .context(std::move(context));
}

// A header name must be a token: anything else (CR, LF, ':', space) would
// let the name end the header early and inject another.
bool is_token(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Status validate_headers(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (auto st = validate_header_name(h.name); !st) return st;
    if (auto st = validate_header_value(h.value); !st) return st;
  }
  return {};
}

// `url` without its user name and password, for error texts.
std::string redacted_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = text;
      curl_free(text);
    }
  } else if (url.find('@') == std::string::npos) {
    out = url;  // unparsed, but with nowhere to hide credentials
  }
  curl_url_cleanup(u);
  return out;
}

bool host_equal(std::string_view a, std::string_view b) {
  return utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

// A transfer of `request`, its easy handle set up with the client's
// options and headers; not started. Null when curl has no handle to give.
std::shared_ptr<Transfer> make_transfer(const std::shared_ptr<Driver>& driver, const ClientOptions& options,
                                        const Request& request, std::shared_ptr<const std::string> body) {
  auto t = std::make_shared<Transfer>(driver->executor(), options.max_buffered_bytes);
  t->driver = driver;
  t->url = request.url;
  t->body = std::move(body);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return nullptr;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // A proxy's CONNECT answer must not pass for the response's headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (std::optional<std::chrono::milliseconds> limit = request.timeout ? request.timeout : options.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit->count(), 1)));
  }
  if (options.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(options.connect_timeout->count(), 1)));
  }
  // Both are always set (curl copies them), so that curl never reads the
  // proxy variables of the process's environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_for(options.proxies, request.url).c_str());
  const std::string no_proxy = options.bypass_proxy ? "*" : options.proxies.no_proxy.value_or("");
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (request.method == "POST" || !t->body->empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  auto add = [&](const Header& h) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  };
  for (const Header& h : options.default_headers) add(h);
  for (const Header& h : request.headers) add(h);
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

// Waits until the transfer has its final response head or has finished.
awaitable<void> wait_for_head(Transfer& t) {
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      if (t.headers_done || t.finished) co_return;
    }
    co_await wait(t);
  }
}

// How an attempt ended, as the retry options read it.
struct AttemptEnd {
  AttemptOutcome outcome;
  std::optional<std::string> retry_after;  // of the response head
  bool failed = false;                     // no response head
};

// The failure by which an attempt asks to be sent again: the Retry-After
// of its response head.
struct SendAgain {
  std::optional<std::string> retry_after;
};

AttemptEnd attempt_end(Transfer& t) {
  std::lock_guard lock(t.mu);
  AttemptEnd end;
  end.failed = !t.headers_done;
  end.outcome.status = end.failed ? 0 : t.status;
  end.outcome.transport_error = end.failed;
  if (!end.failed) end.retry_after = t.retry_after;
  return end;
}

}  // namespace

Status validate_header_name(std::string_view name) {
  if (!is_token(name)) return fail(std::string(kInvalidHeaderName));
  return {};
}

Status validate_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(std::string(kInvalidHeaderValue));
  }
  return {};
}

Response::Response(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response old(std::move(*this));
    t_ = std::move(other.t_);
  }
  return *this;
}

Response::~Response() {
  if (!t_) return;
  bool finished;
  {
    std::lock_guard lock(t_->mu);
    finished = t_->finished;
  }
  if (!finished) t_->driver->abort(t_);
}

int Response::status() const {
  std::lock_guard lock(t_->mu);
  return t_->status;
}

std::vector<Header> Response::headers() const {
  std::lock_guard lock(t_->mu);
  return t_->response_headers;
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = utf8::ascii_lower(name);
  std::lock_guard lock(t_->mu);
  for (const Header& h : t_->response_headers) {
    if (utf8::ascii_lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

std::optional<uint64_t> Response::declared_length() const {
  std::lock_guard lock(t_->mu);
  return t_->declared_length;
}

awaitable<Result<std::optional<std::string>>> Response::read() {
  std::string chunk;
  Result<bool> got = co_await read(&chunk);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(chunk));
}

awaitable<Result<bool>> Response::read(std::string* chunk) {
  for (;;) {
    {
      std::lock_guard lock(t_->mu);
      if (!t_->buffer.empty()) {
        chunk->clear();
        chunk->swap(t_->buffer);
        const bool resume = t_->paused;
        t_->paused = false;
        if (resume) t_->driver->resume(t_);
        co_return true;
      }
      if (t_->finished) {
        if (t_->result != CURLE_OK) co_return std::unexpected(transfer_error(*t_, std::string(kBodyFailed)));
        co_return false;
      }
    }
    co_await wait(*t_);
  }
}

awaitable<Result<std::string>> Response::read_all(size_t max_bytes) {
  std::string all;
  for (;;) {
    auto got = co_await read();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return all;
    if ((*got)->size() > max_bytes - all.size()) {
      co_return fail(Error::with_cause(BodyTooLarge{max_bytes}, fmt::format(kBodyTooLarge, max_bytes)));
    }
    all.append(**got);
  }
}

Client::Client(std::shared_ptr<Driver> driver, ClientOptions options)
    : driver_(std::move(driver)), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : runtime::shared_real_clock();
  if (options_.retry) {
    retry_host_ = options_.retry->host;
    budget_ = std::make_unique<RetryBudget>(options_.retry->budget_ratio, options_.retry->min_retries_per_second);
  }
}

Client::~Client() { driver_->post_shutdown(); }

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor ex, ClientOptions options) {
  if (auto st = validate_headers(options.default_headers); !st) return std::unexpected(std::move(st.error()));
  init_library();
  auto driver = std::make_shared<Driver>(ex);
  if (!driver->usable()) return fail(std::string(kNoMulti));
  return std::make_shared<Client>(std::move(driver), std::move(options));
}

size_t Client::active_transfers() const { return driver_->active(); }

awaitable<Result<Response>> Client::open(Request request) {
  if (auto st = validate_headers(request.headers); !st) co_return std::unexpected(std::move(st.error()));
  const bool scoped = options_.retry && options_.retry->classify && host_equal(url_host(request.url), retry_host_);
  if (budget_) budget_->deposit();
  const auto body = std::make_shared<const std::string>(std::move(request.body));
  const int max_sends = scoped ? options_.retry->policy.max_sends : 1;

  auto send = [&](int attempt) -> awaitable<Result<Response>> {
    std::shared_ptr<Transfer> t = make_transfer(driver_, options_, request, body);
    if (t == nullptr) co_return fail(std::string(kNoEasy));
    Response response(t);
    driver_->start(t);
    co_await wait_for_head(*t);
    AttemptEnd end = attempt_end(*t);
    const bool retry = scoped && attempt + 1 < max_sends &&
                       options_.retry->classify(end.outcome) == RetryDecision::kRetry && budget_->withdraw();
    if (retry) {
      { Response dropped = std::move(response); }  // stops this attempt before the wait
      co_return fail(Error::with_cause(SendAgain{std::move(end.retry_after)}, "sent again"));
    }
    if (end.failed) {
      co_return std::unexpected(transfer_error(*t, fmt::format(kRequestFailed, redacted_url(request.url))));
    }
    co_return std::move(response);
  };
  auto again = [](const Error& e) { return e.find<SendAgain>() != nullptr; };
  // Before re-send n: the server's Retry-After, else the jittered back-off.
  auto wait = [this](const Error& last, int n) {
    return retry_wait(*options_.retry, n - 1, jitter_draw(), last.find<SendAgain>()->retry_after,
                      std::chrono::system_clock::now());
  };
  co_return co_await runtime::with_retries_waiting<Response>(max_sends, *clock_, std::move(send), std::move(again),
                                                             std::move(wait));
}

awaitable<Result<FullResponse>> Client::fetch(Request request, size_t max_body) {
  auto response = co_await open(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all(max_body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return FullResponse{response->status(), std::move(*body)};
}

}  // namespace tolvo::http
