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
    // Made before the lock is taken and ended after it is released: the
    // callback takes mu_ itself (see the members).
    std::stop_callback wake(stop, [this] { wakeAll(notFull_); });
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || stop.stop_requested(); });
    if (items_.size() >= capacity_)
      return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Removes and returns the oldest item, waiting for one. Returns nullopt when
  // `stop` is raised first. When both are ready, the item is taken.
  std::optional<T> take(std::stop_token stop) {
    std::stop_callback wake(stop, [this] { wakeAll(notEmpty_); });
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || stop.stop_requested(); });
    if (items_.empty())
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
  // A raised stop token wakes the waiters through a callback that takes mu_
  // before it notifies. A waiter looks at the token under mu_ and releases
  // mu_ only inside the wait, so the notification cannot fall between the
  // two. (condition_variable_any's own stop-token wait, in the standard
  // library this is built with, notifies without the caller's mutex and can
  // miss a stop raised in that gap: the waiter then sleeps on.)
  void wakeAll(std::condition_variable& cv) {
    std::lock_guard lock(mu_);
    cv.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::deque<T> items_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

}  // namespace zorvik
