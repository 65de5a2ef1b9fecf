/*
 * Serves HTTP/1.1, plain or over TLS, by passing parsed requests to a handler and writing back the
 * answers it returns. The constructor opens the listening socket and starts accept_loop(), which
 * hands accepted connections to threads running serve(); such a thread picks a plain or TLS stream
 * and runs serve_requests() on it until the connection ends. mutex_ guards stopping_, open_fds_
 * and workers_, which these threads share with stop(). stop() sets the flag, wakes whatever is
 * blocked, then joins the acceptor and after it the workers.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string>

namespace korvel_fake_service {
namespace {

// Tested before each read while the end of the head is still missing, so the buffer can grow one
// chunk past it: 65536 + 16384 = 81920 bytes at most.
constexpr std::size_t kMaxHead = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake service: " + what);
}

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for negative values, which a plain char may hold
  // for bytes above 0x7f.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Keeps the status line well formed for codes not listed: 418 goes out as "HTTP/1.1 418
      // Status".
      return "Status";
  }
}

// Parses the request line and header lines of `head` (without the blank line).
bool parse_head(std::string_view head, RecordedRequest& req) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // Equal positions mean a single space, so the target or the version is missing. Splitting at the
  // first and last space keeps spaces inside the target: "GET /a b HTTP/1.1" gives the target "/a
  // b".
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  // A prefix test, so HTTP/1.0 passes as well as HTTP/1.1.
  if (req.version.rfind("HTTP/1.", 0) != 0) return false;
  // The last header line has no line end after it, since the caller cut the head before the blank
  // line; find() then returns npos, that line is still parsed, and the loop ends.
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Split at the first colon only, so "Host: localhost:8080" keeps its port in the value.
    // Repeated headers are all kept, in the order they came, which header_count() relies on.
    req.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};

}  // namespace

// ---- transport ---------------------------------------------------------------------------------

class HttpServer::Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read, 0 at the end of the stream or on failure.
  virtual std::size_t read(char* buf, std::size_t len) = 0;
  // Sends all of the data or returns false; after false, part of it may already be on its way.
  virtual bool write(std::string_view data) = 0;
};

namespace {

class PlainStream final : public HttpServer::Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  std::size_t read(char* buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, len, 0);
      // A signal that interrupts the call is no end of stream, so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      // send() may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// Owns the SSL object but not the socket below it, which serve() closes after this stream is
// destroyed.
class TlsStream final : public HttpServer::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    // Sends the closing alert, so it has to run while the descriptor is still open.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  std::size_t read(char* buf, std::size_t len) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, len, &got) != 1) {
      // The OpenSSL error queue belongs to the thread and outlives the call, so it is emptied here
      // rather than left for a later operation to find.
      ERR_clear_error();
      return 0;
    }
    return got;
  }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

// Defined ahead of the constructor and destructor because the unique_ptr holding it needs the
// complete type there; the header only declares it.
struct HttpServer::TlsContext {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

// ---- server ------------------------------------------------------------------------------------

HttpServer::HttpServer(Handler handler, const TlsMaterial* tls) : handler_(std::move(handler)) {
  // The TLS setup comes before the socket, so a bad certificate or key throws while no descriptor
  // is open yet.
  if (tls) {
    tls_ = std::make_unique<TlsContext>();
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(tls_->ctx.get(), TLS1_2_VERSION);
    BIO* cert_bio =
        BIO_new_mem_buf(tls->server_cert_pem.data(), static_cast<int>(tls->server_cert_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cert_bio);
    BIO* key_bio =
        BIO_new_mem_buf(tls->server_key_pem.data(), static_cast<int>(tls->server_key_pem.size()));
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(key_bio);
    // The certificate is set first, so that OpenSSL rejects a private key that does not match it.
    const bool ok = cert && key && SSL_CTX_use_certificate(tls_->ctx.get(), cert) == 1 &&
                    SSL_CTX_use_PrivateKey(tls_->ctx.get(), key) == 1;
    // The context holds its own references by now. Both free functions accept null, so this also
    // cleans up after a failed parse.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) fail("loading the server certificate");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one, for
  // port().
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    fail("bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    fail("pipe");
  }
  // Started last, because accept_loop() uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // Joins the threads before the descriptors they poll are closed. After an earlier stop() it
  // returns at once.
  stop();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::size_t HttpServer::open_connections() const {
  // A connection counts from its accept until serve() erases it, so one still in its TLS handshake
  // is included.
  std::lock_guard lock(mutex_);
  return open_fds_.size();
}

void HttpServer::stop() {
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a worker blocked in a read or write but leaves the descriptor open; closing
    // it stays the job of serve().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  const char byte = 0;
  // The byte is never read, so the pipe stays readable and accept_loop() sees it even if it
  // reaches poll() later.
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  // Once the acceptor has ended no worker can be added, so the list taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the mutex, since each worker needs it at the end of serve() and would otherwise
  // deadlock with this thread.
  for (auto& t : workers) t.join();
}

bool HttpServer::wait_stop(std::optional<std::chrono::milliseconds> duration) {
  std::unique_lock lock(mutex_);
  if (duration) return stop_cv_.wait_for(lock, *duration, [this] { return stopping_; });
  stop_cv_.wait(lock, [this] { return stopping_; });
  return true;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so clients still in the backlog are not taken once a stop is under
    // way.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Answers go out at once, as from a real server: without this, an answer written after a
    // small unacknowledged segment (a TLS session ticket) waits for the client's delayed ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    // stop() may have gone through open_fds_ already, and a connection added now would never be
    // shut down. Flag and insertion share one lock, so a connection is either seen by stop() or
    // refused here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Connections are numbered from 1 in the order they are accepted.
    const std::size_t connection = ++accepted_;
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HttpServer::serve(int fd, std::size_t connection) {
  // A peer that has gone must not kill the test process through SIGPIPE (TLS writes use write()).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (tls_) {
    SSL* ssl = SSL_new(tls_->ctx.get());
    // The handshake runs on the connection's own thread, so a slow client does not hold up
    // accept_loop().
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      TlsStream stream(ssl);
      serve_requests(stream, connection);
    } else {
      ERR_clear_error();
      SSL_free(ssl);
    }
  } else {
    PlainStream stream(fd);
    serve_requests(stream, connection);
  }
  // Erasing and closing happen under one lock. Otherwise the kernel could reuse the number while
  // it is still in the set, and stop() would shut down the wrong socket.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

void HttpServer::serve_requests(Stream& stream, std::size_t connection) {
  // Lives across requests: bytes read beyond one request are the start of the next one.
  std::string buffer;
  char chunk[16 * 1024];
  auto fill = [&]() {
    const std::size_t n = stream.read(chunk, sizeof chunk);
    buffer.append(chunk, n);
    return n > 0;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !fill()) return;
    }
    RecordedRequest req;
    req.connection = connection;
    if (!parse_head(std::string_view(buffer).substr(0, head_end), req)) {
      stream.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Drops the head and the four bytes of the blank line; a head ending at offset 30 removes 34
    // bytes.
    buffer.erase(0, head_end + 4);

    std::size_t length = 0;
    // Chunked bodies are not decoded. Since the end of such a body is unknown, the connection
    // closes after the answer.
    if (req.header("Transfer-Encoding")) {
      stream.write(
          "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (auto cl = req.header("Content-Length")) {
      const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      // The whole value must be a number: "12x" stops at the x, while "-1", an empty value and an
      // overflow set ec.
      if (ec != std::errc() || p != cl->data() + cl->size()) {
        stream.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      // Has to go out before the body is awaited, because such a client may hold the body back
      // until it sees this.
      if (!stream.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);

    // Runs on the connection's thread without the mutex, so the handler can be called from several
    // connections at once.
    const Answer answer = handler_(req);
    // The delay ends early when the server stops, and then no answer is sent.
    if (answer.delay.count() > 0 && wait_stop(answer.delay)) return;
    if (answer.raw) stream.write(*answer.raw);
    // Holds the connection open with nothing more sent, after the raw bytes if there are any,
    // until stop().
    if (answer.silent) {
      wait_stop(std::nullopt);
      return;
    }
    // Raw bytes replace the whole answer. Their framing is unknown here, so the connection cannot
    // take another request.
    if (answer.raw) return;

    std::string out =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
      if (iequals(name, "Content-Length")) has_length = true;
      out += name + ": " + value + "\r\n";
    }
    // A length given by the handler is sent as it stands, even if it differs from the body size.
    if (!has_length) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    const auto conn = req.header("Connection");
    const bool close = answer.close || (conn && iequals(*conn, "close"));
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += answer.body;
    if (!stream.write(out) || close) return;
  }
}

// ---- records -----------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

}  // namespace korvel_fake_service
