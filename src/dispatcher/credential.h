// The worker token, one credential shared by every task that sends it.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace zorvik::dispatcher {

// Holds the worker token that registration handed out. The heartbeat loop
// and any other task that calls the dispatcher on the provider's behalf read
// it for each request; a re-registration replaces it, and every later request
// of every task carries the new one. Safe to use from any thread. The token
// is a secret: it is never logged or written anywhere.
class Credential {
 public:
  explicit Credential(std::string token) : token_(std::move(token)) {}
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;

  [[nodiscard]] std::string token() const {
    std::lock_guard lock(mu_);
    return token_;
  }

  void replace(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::string token_;
};

}  // namespace zorvik::dispatcher
