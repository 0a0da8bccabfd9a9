/*
 * Runs an httplib server on its own thread that gives canned answers and keeps a log of what it
 * was asked. The constructor registers the handlers, binds a port, starts the thread and returns
 * once the server is running. Each handler first passes its request to record(), which appends it
 * under mu_ and wakes waitForRequests(). The canned statuses and bodies are guarded by the same
 * mutex, so a test can change them between requests while the server runs.
 */
#include "support/loopback_dispatcher.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zorvik::test {
namespace {

// The sizes are compared first because std::equal is given no end for `b` and would read past a
// shorter one.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

RecordedRequest toRecord(const httplib::Request& req) {
  RecordedRequest r;
  r.Method = req.method;
  r.Path = req.path;
  for (const auto& [name, value] : req.headers)
    r.Headers.emplace_back(name, value);
  r.Body = req.body;
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (equalsIgnoreCase(n, name))
      return v;
  }
  return std::nullopt;
}

LoopbackDispatcher::LoopbackDispatcher() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/v1/provider/register",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(toRecord(req));
                  // Taken only after record() has returned: record() locks mu_ itself, and a
                  // std::mutex cannot be locked twice by one thread.
                  std::lock_guard lock(mu_);
                  res.status = registerStatus_;
                  res.set_content(registerBody_, "application/json");
                });
  server_->Post("/v1/provider/heartbeat",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(toRecord(req));
                  std::lock_guard lock(mu_);
                  // After failHeartbeats(2, 503, body), two heartbeats get 503 and bring the
                  // counter to 0; the third gets 200.
                  if (heartbeatFailures_ > 0) {
                    --heartbeatFailures_;
                    res.status = heartbeatFailStatus_;
                    res.set_content(heartbeatFailBody_, "application/json");
                    return;
                  }
                  res.status = 200;
                });
  const auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
    record(toRecord(req));
    res.status = 404;
  };
  // httplib takes the first handler that matches, so this pattern must be registered after the two
  // specific POST routes.
  server_->Post(".*", notFound);
  server_->Get(".*", notFound);
  server_->Put(".*", notFound);
  server_->Delete(".*", notFound);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "LoopbackDispatcher: cannot bind a port on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; wait for it so that a
  // quick destruction cannot leave the thread serving forever.
  for (int i = 0; !server_->is_running(); ++i) {
    // 10000 rounds of at least 1 ms each, so about ten seconds or more before giving up.
    if (i == 10000) {
      std::fprintf(stderr, "LoopbackDispatcher: the server thread did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackDispatcher::~LoopbackDispatcher() {
  // Makes listen_after_bind() return, so the join below ends before the members that the handlers
  // use are destroyed.
  server_->stop();
  if (thread_.joinable())
    thread_.join();
}

std::string LoopbackDispatcher::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackDispatcher::setRegisterResponse(int status, std::string body) {
  std::lock_guard lock(mu_);
  registerStatus_ = status;
  registerBody_ = std::move(body);
}

void LoopbackDispatcher::failHeartbeats(std::size_t count, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier call and does not add to it.
  heartbeatFailures_ = count;
  heartbeatFailStatus_ = status;
  heartbeatFailBody_ = std::move(body);
}

std::vector<RecordedRequest> LoopbackDispatcher::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool LoopbackDispatcher::waitForRequests(std::string_view path, std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so requests recorded before this call count
  // too.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const RecordedRequest& r) { return r.Path == path; })) >= count;
  });
}

void LoopbackDispatcher::record(RecordedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

}  // namespace zorvik::test
