/*
 * Turns request bytes into a Request, a Request into a Response, and a Response into the bytes to
 * send. The functions are meant to be used in that order: headEnd finds where the head stops,
 * parseRequest reads it, answer chooses the reply and serialize writes it out. In answer the
 * version, Host and method are checked before the path, so a request refused by one of these never
 * reads the node's state. The functions keep nothing between calls.
 */
#include "statuspage/http.h"

#include <algorithm>

#include "base/ascii.h"

namespace zorvik::statuspage {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A status without a case here is sent with the phrase "Error", so a new status needs its own
// line.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

Response text(int status, std::string body) {
  Response r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::size_t> headEnd(std::string_view bytes) {
  // A line end is CRLF or a bare LF, so the blank line that ends the head
  // follows an LF as CRLF or as LF ("\r\n\r\n", "\n\n", "\n\r\n").
  std::size_t end = std::string_view::npos;
  // The offset counts the blank line: in "GET / HTTP/1.1\r\n\r\n" the match is at 15 and the end
  // is 18.
  if (const std::size_t at = bytes.find("\n\r\n"); at != std::string_view::npos)
    end = at + 3;
  // The earlier of the two ends wins. npos is the largest size_t, so std::min also works when the
  // first search found nothing.
  if (const std::size_t at = bytes.find("\n\n"); at != std::string_view::npos)
    end = std::min(end, at + 2);
  if (end == std::string_view::npos)
    return std::nullopt;
  return end;
}

std::optional<Request> parseRequest(std::string_view head) {
  // These views point into `head`; the Request gets copies, so it can outlive the bytes it was
  // read from.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos)
      end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Anything after the blank line is ignored. A head that starts with a blank line leaves no
    // lines and is refused below.
    if (line.empty())
      break;
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty())
    return std::nullopt;
  const std::string_view first = lines[0];
  // The target is everything between the first and the last space. With a single space, as in "GET
  // /", both searches find the same one and the version is missing.
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2)
    return std::nullopt;
  Request r;
  r.Method = std::string(first.substr(0, sp1));
  r.Target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = first.substr(sp2 + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size is tested first, so that the indexes 5 to 7 exist.
  if (r.Method.empty() || r.Target.empty() || version.size() != 8 ||
      version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7]))
    return std::nullopt;
  r.Version = std::string(version);
  int hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    // Together with the token check below, this also refuses a folded line, which begins with
    // white space.
    if (colon == std::string_view::npos || colon == 0)
      return std::nullopt;
    // A field name is a token: white space before the colon (which some
    // servers strip and others do not) makes the request unreadable.
    for (const char c : lines[i].substr(0, colon)) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F ||
          std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
        return std::nullopt;
    }
    if (equalsIgnoringAsciiCase(lines[i].substr(0, colon), "host")) {
      ++hosts;
      r.Host = std::string(trim(lines[i].substr(colon + 1)));
    }
  }
  // A repeated Host is dropped rather than one of them chosen, so that answer refuses the request
  // with 403.
  if (hosts != 1)
    r.Host.reset();
  return r;
}

bool hostAllowed(std::string_view host, std::string_view listenIP, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The port must be written out, and a bare ":8789" fails because no name is left before it.
  // `port` has to be the port really in use, not a configured 0.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
    return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (equalsIgnoringAsciiCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]")
    return true;
  // The listening address is held without brackets, but a Host field carries them around IPv6.
  const bool v6 = listenIP.find(':') != std::string_view::npos;
  return v6 ? name == "[" + std::string(listenIP) + "]" : name == listenIP;
}

Response plainAnswer(int status, std::string_view body) {
  return text(status, std::string(body) + "\n");
}

// History and StatusJSON must be set in `sources`, as they are used without a test. HEAD is
// answered just like GET, body included; serialize leaves the body out.
Response answer(const Request& request, const Sources& sources, std::string_view listenIP,
                std::uint16_t port) {
  if (request.Version != "HTTP/1.1" && request.Version != "HTTP/1.0")
    return plainAnswer(505, "HTTP version not supported: only HTTP/1.1 and HTTP/1.0");
  // A missing Host is refused for HTTP/1.0 too, although that version does not require the field.
  if (!request.Host || !hostAllowed(*request.Host, listenIP, port))
    return plainAnswer(403, "forbidden: open the page as http://127.0.0.1:" + std::to_string(port) +
                                "/ on this machine");
  if (request.Method != "GET" && request.Method != "HEAD") {
    Response r = plainAnswer(405, "method not allowed: only GET and HEAD");
    // HTTP requires a 405 answer to name the allowed methods in Allow.
    r.Headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // The query is ignored, so "/metrics?x=1" is answered as "/metrics".
  std::string_view path = request.Target;
  if (const std::size_t q = path.find('?'); q != std::string_view::npos)
    path = path.substr(0, q);
  const WallTime now = sources.Now();
  if (path == "/") {
    Response r;
    r.ContentType = "text/html; charset=utf-8";
    r.Body = pageHTML(sources.History->historyJSON(now));
    return r;
  }
  if (path == "/status.json") {
    Response r;
    r.ContentType = "application/json";
    r.Body = sources.StatusJSON();
    return r;
  }
  if (path == "/history.json") {
    Response r;
    r.ContentType = "application/json";
    r.Body = sources.History->historyJSON(now);
    return r;
  }
  if (path == "/metrics") {
    Response r;
    r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    r.Body = sources.History->metricsText();
    return r;
  }
  if (path == "/healthz") {
    const Health h = sources.History->health(now);
    // Only Online gives 200; a starting or degraded node answers 503 as a failing one does, and
    // the body tells them apart.
    return plainAnswer(h.State == Health::StateKind::Online ? 200 : 503, h.Reason);
  }
  return plainAnswer(404, "not found");
}

std::string serialize(const Response& response, bool head) {
  std::string out;
  out.reserve(512 + (head ? 0 : response.Body.size()));
  out +=
      "HTTP/1.1 " + std::to_string(response.Status) + " " + reasonPhrase(response.Status) + "\r\n";
  out += "Content-Type: " + response.ContentType + "\r\n";
  // For HEAD this is still the length of the body that GET would send, so the body must be made in
  // both cases.
  out += "Content-Length: " + std::to_string(response.Body.size()) + "\r\n";
  // Nothing the page shows may be kept, framed by another site or read by
  // a script of another origin (no CORS header is ever sent).
  out +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
      "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"
      "Connection: close\r\n";
  // Names and values are written as they are, so they must not contain a line break, which would
  // end the field early.
  for (const auto& [name, value] : response.Headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!head)
    out += response.Body;
  return out;
}

}  // namespace zorvik::statuspage
