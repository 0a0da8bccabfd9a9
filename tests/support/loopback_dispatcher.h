// A real HTTP dispatcher on the loopback interface, for tests that run the
// daemon or its dispatcher client against a live peer.
//
//   zorvik::test::LoopbackDispatcher dispatcher;   // listening when constructed
//   run the daemon with "--dispatcher", dispatcher.url()
//   auto requests = dispatcher.requests();
//
// It listens on 127.0.0.1 on a port the system picks, serves from a thread of
// its own, and answers:
//   POST /v1/provider/register   the configured status and body (by default
//                                200 and kDefaultRegisterBody)
//   POST /v1/provider/heartbeat  200 with an empty body (or, for the next
//                                heartbeats set by failHeartbeats, its answer)
//   anything else                404
// Every request is recorded (method, path, headers, body) in arrival order.
// All member functions are safe to call from any thread. The destructor stops
// the server and joins its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zorvik::test {

inline constexpr std::string_view kDefaultRegisterBody =
    R"({"ok":true,"worker_token":"tok-e2e","heartbeat_sec":60,"assigned_models":[]})";

struct RecordedRequest {
  std::string Method;
  std::string Path;                                          // without the query string
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body;

  // The value of the first header named `name` (compared case-insensitively).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class LoopbackDispatcher {
 public:
  // Starts listening and serving. Aborts the test binary (with a message on
  // standard error) when no loopback port can be bound.
  LoopbackDispatcher();
  LoopbackDispatcher(const LoopbackDispatcher&) = delete;
  LoopbackDispatcher& operator=(const LoopbackDispatcher&) = delete;
  ~LoopbackDispatcher();

  // "http://127.0.0.1:<port>", without a trailing slash.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const { return port_; }

  // What POST /v1/provider/register answers from now on.
  void setRegisterResponse(int status, std::string body);

  // The next `count` heartbeats are answered with `status` and `body`; those
  // after them with 200 again.
  void failHeartbeats(std::size_t count, int status, std::string body);

  // A copy of every request recorded so far, oldest first.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // Waits until at least `count` requests to `path` have been recorded. False
  // on timeout.
  [[nodiscard]] bool waitForRequests(std::string_view path, std::size_t count,
                                     std::chrono::milliseconds timeout) const;

 private:
  void record(RecordedRequest request);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // State below is protected by mu_.
  std::vector<RecordedRequest> requests_;
  int registerStatus_ = 200;
  std::string registerBody_{kDefaultRegisterBody};
  std::size_t heartbeatFailures_ = 0;
  int heartbeatFailStatus_ = 0;
  std::string heartbeatFailBody_;
};

}  // namespace zorvik::test
