// The status page's HTTP rules, apart from the sockets: reading a request
// head and answering it. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statuspage/history.h"

namespace zorvik::statuspage {

// The longest request head (request line and header fields) read; a longer
// one is answered 431.
inline constexpr std::size_t kMaxRequestHead = 8192;

struct Request {
  std::string Method;
  std::string Target;               // as sent
  std::string Version;              // "HTTP/<digit>.<digit>"
  std::optional<std::string> Host;  // the Host field; nullopt when absent or repeated
};

// An answer: status, content type, extra header fields and body. For HEAD
// the server sends the head alone.
struct Response {
  int Status = 200;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The end of the head in `bytes` (the offset just past the blank line), or
// nullopt when it has not arrived yet.
[[nodiscard]] std::optional<std::size_t> headEnd(std::string_view bytes);

// Reads a complete request head; nullopt when it is not a request (answered
// 400): a request line without a version of the form HTTP/<digit>.<digit>,
// or a field line without a colon or with a name that is no token (white
// space before the colon included).
[[nodiscard]] std::optional<Request> parseRequest(std::string_view head);

// The Host values the page answers: "localhost", "127.0.0.1" and "[::1]",
// and the listening address itself, each followed by ":<port>". A browser
// that reaches the port under any other name (DNS rebinding) gets 403.
[[nodiscard]] bool hostAllowed(std::string_view host, std::string_view listenIP,
                               std::uint16_t port);

// Where the answers come from.
struct Sources {
  statuspage::History* History = nullptr;
  // The status file's bytes as they stand.
  std::function<std::string()> StatusJSON;
  std::function<WallTime()> Now = [] { return std::chrono::system_clock::now(); };
  // Changes whenever what the answers show changes (besides the clock).
  // Set: an answer is made once per version and second and its bytes are
  // shared by every connection that asks for it then. Null: made for each.
  std::function<std::uint64_t()> Version;
};

// Answers `request`: GET and HEAD of /, /status.json, /history.json,
// /metrics and /healthz; 505 for a version other than HTTP/1.1 and 1.0, 403
// for a Host not allowed, 405 for another method, 404 for another path.
[[nodiscard]] Response answer(const Request& request, const Sources& sources,
                              std::string_view listenIP, std::uint16_t port);

// An answer of our own for a request that could not be read (400, 431).
[[nodiscard]] Response plainAnswer(int status, std::string_view text);

// The bytes of `response` with "Connection: close"; the body left out for
// HEAD.
[[nodiscard]] std::string serialize(const Response& response, bool head);

// The page itself, with the first history drawn into it.
[[nodiscard]] std::string pageHTML(std::string_view historyJSON);

}  // namespace zorvik::statuspage
