/*
 * Starts the dispatcher binary as a child process on loopback, learns its address from what it
 * prints, and sends it single HTTP requests. startDispatcher puts --listen before the caller's
 * arguments, waits for a line end on standard output and parses the URL and port from it. The
 * object it returns owns the process, and its request method opens a new connection to that port
 * for each call.
 */
#include "system/dispatcher_process.h"

#include <httplib.h>

#include <regex>

namespace zorvik::test {

SpawnOptions dispatcherSpawnOptions(std::vector<std::string> args) {
  SpawnOptions o;
  o.Program = ZORVIK_DISPATCHER_PATH;
  o.Argv0 = "zorvik-dispatcher";
  o.Args = std::move(args);
  o.Env = childBaseEnv();
  return o;
}

Result<RunningDispatcher> startDispatcher(std::vector<std::string> args, int port) {
  std::vector<std::string> all = {"--listen", "127.0.0.1:" + std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  auto started = Process::start(dispatcherSpawnOptions(std::move(all)));
  if (!started)
    return fail(started.error());
  RunningDispatcher d;
  d.Process = std::move(*started);
  if (!d.Process->waitForStdout("\n", kHangTimeout)) {
    return fail("zorvik-dispatcher did not come up; its standard error:\n" +
                d.Process->stderrText());
  }
  static const std::regex line(R"(listening on (http://127\.0\.0\.1:(\d+))\n)");
  std::smatch m;
  const std::string out = d.Process->stdoutText();
  // regex_match must cover the whole output, so any text besides the one line is an error too.
  if (!std::regex_match(out, m, line)) {
    return fail("unexpected first line on standard output: \"" + out + "\"");
  }
  d.URL = m[1];
  d.Port = std::stoi(m[2]);
  // With port 0 any port is accepted; a fixed port must be the one that was asked for.
  if (port != 0 && d.Port != port) {
    return fail("asked for port " + std::to_string(port) + ", got " + m[2].str());
  }
  return d;
}

Answer RunningDispatcher::request(const std::string& method, const std::string& path,
                                  const std::string& body,
                                  const std::vector<std::string>& headers) const {
  httplib::Client cli("127.0.0.1", Port);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(10));
  cli.set_keep_alive(false);
  httplib::Request req;
  req.method = method;
  req.path = path;
  for (const std::string& h : headers) {
    // Splits at the first ": ", so a value may contain another one, but every header passed in
    // must have the separator.
    const auto colon = h.find(": ");
    req.set_header(h.substr(0, colon), h.substr(colon + 2));
  }
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type")) {
    req.set_header("Content-Type", "application/json");
  }
  auto res = cli.send(req);
  Answer a;
  if (!res) {
    a.Body = "no answer: " + httplib::to_string(res.error());
    return a;
  }
  a.Status = res->status;
  a.Body = res->body;
  a.Allow = res->get_header_value("Allow");
  a.WWWAuthenticate = res->get_header_value("WWW-Authenticate");
  a.RetryAfter = res->get_header_value("Retry-After");
  a.ContentEncoding = res->get_header_value("Content-Encoding");
  a.ContentType = res->get_header_value("Content-Type");
  return a;
}

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    // Looks at one line at a time, so a line that holds the needle twice counts once. A last line
    // without a line end counts too.
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

}  // namespace zorvik::test
