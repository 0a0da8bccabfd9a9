// A dispatcher on loopback that misbehaves on demand, for fault-injection
// tests of the dispatcher client and of the real daemon.
//
//   FaultDispatcher d;                        // listening when constructed
//   d.onHeartbeat([](std::size_t i) {         // i: 0 for the first heartbeat
//     return i % 2 ? Reply::withFault(Fault::ResetBeforeAnswer) : Reply::answer(200, "");
//   });
//   run the daemon with "--dispatcher", d.url()
//   d.down(); ... d.up();                      // refuse connections for a while
//
// It listens on 127.0.0.1 on a port the system picks and keeps that port
// across down() and up(). Each connection is served on a thread of its own,
// request after request (connections are kept open, as a real server does).
// Every request is counted per path and recorded in arrival order; the
// script of its path, given the request's 0-based index on that path, says
// how to answer. Paths without a script get 404. A request that repeats,
// byte for byte, one that was answered by ResetBeforeAnswer just before on
// its path gets the same index and reply: the HTTP client sends a request
// again, once, when a kept-open connection dies before any answer, and that
// is still the same attempt. Setting a script starts its path afresh.
//
// All member functions are safe to call from any thread. The destructor stops
// listening, ends every connection and joins all threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvik::test {

enum class Fault {
  Answer,             // the reply's status and body, with Content-Length
  ResetBeforeAnswer,  // reads the request, then resets the connection (TCP RST)
  ResetMidBody,       // status, headers and half the body, then resets the connection
  Hold,               // answers nothing until release() (then as Answer) or the end
  EndlessBody,        // the reply's status, then body bytes without end
  RedirectLoop,       // 307 to kLoopPath, which redirects to itself without end
  Gzipped,            // the reply's status and body, with "Content-Encoding: gzip" (whether
                      // the body is gzip or not)
};

struct Reply {
  test::Fault Fault = test::Fault::Answer;
  int Status = 200;
  std::string Body;

  static Reply answer(int status, std::string body) {
    return {test::Fault::Answer, status, std::move(body)};
  }
  static Reply withFault(test::Fault f, int status = 200, std::string body = "") {
    return {f, status, std::move(body)};
  }
};

class FaultDispatcher {
 public:
  using Script = std::function<Reply(std::size_t index)>;

  static constexpr std::string_view kRegisterPath = "/v1/provider/register";
  static constexpr std::string_view kHeartbeatPath = "/v1/provider/heartbeat";
  static constexpr std::string_view kLoopPath = "/redirect-loop";

  // Starts listening. Aborts the test binary when no loopback port can be
  // bound.
  FaultDispatcher();
  FaultDispatcher(const FaultDispatcher&) = delete;
  FaultDispatcher& operator=(const FaultDispatcher&) = delete;
  ~FaultDispatcher();

  // "http://127.0.0.1:<port>", without a trailing slash.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }

  // How requests to the path are answered from now on.
  void onRegister(Script script);
  void onHeartbeat(Script script);

  // Stops listening and resets every open connection: from now on a
  // connection attempt is refused. Returns once the listener is closed.
  void down();
  // Listens again, on the same port.
  void up();

  // Lets every held request (and every later one) be answered.
  void release();

  // Requests to `path` counted so far (repeats not counted again).
  [[nodiscard]] std::size_t count(std::string_view path) const;
  // Waits until `count(path) >= n`; false on timeout.
  [[nodiscard]] bool waitForCount(std::string_view path, std::size_t n,
                                  std::chrono::milliseconds timeout) const;
  // Waits until a request to `path` is being held; false on timeout.
  [[nodiscard]] bool waitForHeld(std::string_view path, std::chrono::milliseconds timeout) const;

  // Every request received so far, as raw bytes (request line, headers and
  // body), oldest first.
  [[nodiscard]] std::vector<std::string> requests() const;

  // What was served to each request of `path` so far, in order (one entry per
  // counted request).
  [[nodiscard]] std::vector<Fault> served(std::string_view path) const;

 private:
  void listen();
  void acceptLoop(int listenFd);
  void serve(int fd);
  // Answers one request; false when the connection must end (closed or reset).
  bool answer(int fd, const std::string& path, const Reply& reply);
  // Waits while a request to `path` is held; true when released.
  bool hold(int fd, const std::string& path);
  void endConnections();

  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // State below is protected by mu_.
  bool stopping_ = false;
  bool released_ = false;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::map<std::string, std::vector<Fault>, std::less<>> served_;
  std::map<std::string, std::pair<std::string, Reply>, std::less<>> last_;  // per path
  std::map<std::string, std::size_t, std::less<>> held_;
  std::vector<std::string> requests_;
};

}  // namespace zorvik::test
