// A bounded first-in first-out queue for handing values between two tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zorvik {

// Thread-safe; any number of writers and readers. The queue is never closed.
// put() waits while the queue holds `capacity` items; take() waits until an
// item is there or the stop token is raised. Neither holds the lock while the
// caller works with the value.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `value`, waiting for room. Returns false, and drops the value,
  // when `stop` is raised before room appears.
  bool put(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; }))
      return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Removes and returns the oldest item, waiting for one. Returns nullopt when
  // `stop` is raised first. When both are ready, the item is taken.
  std::optional<T> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); }))
      return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::deque<T> items_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
};

}  // namespace zorvik
