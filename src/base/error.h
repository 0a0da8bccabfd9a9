// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace zorvik {

// An error message with an optional cause. wrap("state dir", cause) gives the
// message "state dir: <cause message>" and keeps the cause attached, so that a
// caller can still look at what failed underneath. Cheap to copy.
//
// An error that reports a peer's answer of an HTTP status carries that status
// (withHTTPStatus); wrapping keeps it reachable, so a caller can tell a 401
// from a 503 without reading the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error has no cause.
  const Error* cause() const { return cause_.get(); }

  // "<context>: <cause.message()>", with the cause kept attached.
  [[nodiscard]] static Error wrap(std::string_view context, Error cause);

  // This error, marked as reporting an answer of HTTP status `status`.
  [[nodiscard]] Error withHTTPStatus(long status) &&;
  // The HTTP status of this error or of the nearest cause that has one;
  // nullopt when none reports an answer.
  [[nodiscard]] std::optional<long> httpStatus() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<long> httpStatus_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error: `return fail("no batch pending");`
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// The error of every operation ended by the cancellation signal.
[[nodiscard]] const Error& canceledError();

// The system's text for the errno value `err`, its leading capital lowered so
// that it reads as the tail of our own message ("permission denied").
[[nodiscard]] std::string errnoText(int err);

}  // namespace zorvik
