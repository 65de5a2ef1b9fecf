#pragma once

// The HTTP/1.1 server under the fake service: a listening socket on 127.0.0.1, one thread that
// accepts, one thread per connection, keep-alive, optional TLS.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "korvel_fake_service/fake_service.hpp"

namespace korvel_fake_service {

class HttpServer {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // Listens at once; `tls` selects HTTPS. Throws std::runtime_error on failure.
  HttpServer(Handler handler, const TlsMaterial* tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::size_t connections() const noexcept { return accepted_.load(); }
  // Connections not closed yet.
  std::size_t open_connections() const;
  void stop();

  // A connection's byte stream (plain or TLS).
  class Stream;

 private:
  struct TlsContext;

  void accept_loop();
  void serve(int fd, std::size_t connection);
  void serve_requests(Stream& stream, std::size_t connection);
  // Waits until stop() or the time elapses; true when stopping.
  bool wait_stop(std::optional<std::chrono::milliseconds> duration);

  Handler handler_;
  std::unique_ptr<TlsContext> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korvel_fake_service
