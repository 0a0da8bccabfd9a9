// Real HTTP peers on loopback for the dispatcher client's tests: a
// cpp-httplib server for ordinary exchanges and a raw TCP server for what
// needs byte-level control (exact request bytes, a status followed by a slow
// or endless body, an answer that never comes).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zorvik::test {

// A cpp-httplib server on 127.0.0.1 and an ephemeral port. Register routes on
// `Server` first, then call start(); the destructor stops and joins it.
class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  httplib::Server Server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A TCP server on 127.0.0.1 and an ephemeral port that hands each accepted
// connection to `handler` on a thread of its own. The destructor shuts every
// connection down (so a handler blocked in a read or a wait sees the end)
// and joins all threads.
class RawServer {
 public:
  // Called once per connection with the socket; the server closes it after.
  using Handler = std::function<void(RawServer& server, int fd)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const;
  bool stopping() const { return stopping_.load(); }
  int connections() const { return connections_.load(); }

  // Reads one HTTP request (header block plus a Content-Length body) and
  // returns its raw bytes; nullopt when the peer closes first.
  static std::optional<std::string> readRequest(int fd);
  static void sendAll(int fd, std::string_view bytes);
  // Waits until the peer closes the connection or the server stops; returns
  // true when the peer closed.
  bool waitForPeerClose(int fd);
  // Sleeps up to `d`; returns false early when the server stops.
  bool pause(std::chrono::milliseconds d);

 private:
  void acceptLoop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  // Below: protected by mu_.
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

// Sets (or, with nullopt, removes) an environment variable for the lifetime
// of the object and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Removes every proxy variable for the lifetime of the object.
class NoProxyEnv {
 public:
  NoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace zorvik::test
