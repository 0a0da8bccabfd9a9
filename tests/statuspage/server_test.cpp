// The status page's listener on loopback, asked as browsers, scripts and
// hostile local programs would: every answer, foreign hosts, other methods,
// huge heads, idle and slow connections, a port in use, and an idle wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tcp.h"
#include "statuspage/server.h"
#include "support/log_capture.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected client socket, closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or 5 s without a byte).
  std::string readAll() {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection (read end or reset).
  bool closedByServer() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0)
    return -1;
  return std::stoi(answer.substr(9, 3));
}

// A server on 127.0.0.1 and a port the system picks, on a thread of its own.
class Running {
 public:
  explicit Running(statuspage::ServerLimits limits = {}, std::uint16_t port = 0,
                   const std::function<void(statuspage::Sources&)>& adjust = {})
      : History(facts()) {
    History.registered(std::chrono::system_clock::now(), 3600, false);
    History.heartbeat(std::chrono::system_clock::now(), true, "", 3ms);
    statuspage::Sources sources;
    sources.History = &History;
    sources.StatusJSON = [this] {
      ++StatusMade;
      return std::string(R"({"provider_id":"prov-page"})");
    };
    if (adjust)
      adjust(sources);
    Server = std::make_unique<statuspage::Server>(statuspage::ListenAddress{"127.0.0.1", port},
                                                  sources, limits);
    Thread = std::jthread([this](std::stop_token stop) {
      TID.store(static_cast<int>(::syscall(SYS_gettid)));
      Server->run(stop);
    });
  }
  bool waitBound(std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Server->port() == 0 && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return Server->port() != 0;
  }
  std::string ask(std::string_view request) {
    Client c(Server->port());
    if (!c.connected() || !c.send(request))
      return {};
    return c.readAll();
  }
  std::string get(std::string_view path) {
    return ask("GET " + std::string(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Server->port()) + "\r\n\r\n");
  }

  static statuspage::NodeFacts facts() {
    statuspage::NodeFacts f;
    f.ProviderID = "prov-page";
    f.PublicKey = std::string(64, 'b');
    f.Version = "validator-test";
    f.StartedAt = std::chrono::system_clock::now();
    f.HeartbeatSec = 3600;
    return f;
  }

  statuspage::History History;
  std::atomic<int> StatusMade{0};  // answers to /status.json made
  std::unique_ptr<statuspage::Server> Server;
  std::atomic<int> TID{0};
  std::jthread Thread;  // last: stopped and joined first
};

TEST(StatusServer, ServesEveryAnswerAndClosesAfterEach) {
  LogCapture log;
  Running r;
  ASSERT_TRUE(r.waitBound());
  const std::string page = r.get("/");
  EXPECT_EQ(statusOf(page), 200) << page.substr(0, 200);
  EXPECT_NE(page.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(page.find("prov-page"), std::string::npos);
  EXPECT_EQ(page.find("Access-Control-"), std::string::npos);
  EXPECT_EQ(statusOf(r.get("/status.json")), 200);
  EXPECT_NE(r.get("/status.json").find("\r\n\r\n{\"provider_id\":\"prov-page\"}"),
            std::string::npos);
  EXPECT_EQ(statusOf(r.get("/history.json")), 200);
  EXPECT_EQ(statusOf(r.get("/metrics")), 200);
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
  const std::string head =
      r.ask("HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(r.Server->port()) + "\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  bool announced = false;
  for (const auto& m : log.messages())
    announced |= m == "status page at http://127.0.0.1:" + std::to_string(r.Server->port()) + "/\n";
  EXPECT_TRUE(announced);
}

TEST(StatusServer, AnAnswerIsMadeOncePerChangeNotPerConnection) {
  std::atomic<std::uint64_t> version{1};
  const auto at = std::chrono::system_clock::now();
  Running r({}, 0, [&](statuspage::Sources& s) {
    s.Version = [&version] { return version.load(); };
    s.Now = [at] { return at; };
  });
  ASSERT_TRUE(r.waitBound());
  const std::string request =
      "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.Server->port()) +
      "\r\n\r\n";
  // Clients that all ask before any reads its answer.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(r.Server->port()));
    ASSERT_TRUE(clients.back()->connected() && clients.back()->send(request));
  }
  for (auto& c : clients)
    EXPECT_EQ(statusOf(c->readAll()), 200);
  EXPECT_EQ(r.StatusMade.load(), 1);
  version.store(2);
  EXPECT_EQ(statusOf(r.ask(request)), 200);
  EXPECT_EQ(r.StatusMade.load(), 2);
}

TEST(StatusServer, HostileRequests) {
  Running r;
  ASSERT_TRUE(r.waitBound());
  const std::string port = std::to_string(r.Server->port());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"foreign Host (DNS rebinding)", "GET / HTTP/1.1\r\nHost: rebind.test:" + port + "\r\n\r\n",
       403},
      {"no Host", "GET /metrics HTTP/1.0\r\n\r\n", 403},
      {"POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 3\r\n\r\nabc",
       405},
      {"1 MB header",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Big: " + std::string(1 << 20, 'a') +
           "\r\n\r\n",
       431},
      {"not HTTP", "\x16\x03\x01\x02\x05\r\n\r\n", 400},
      // White space before the colon: not a field another server would skip.
      {"a field name with white space",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost : evil.example\r\n\r\n", 400},
      {"a version never made", "GET / HTTP/9.9\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 505},
      {"a version that is none", "GET / HTTP/1.1x\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 400},
      // LF line ends, then a CRLF blank line: the head is complete.
      {"a head ending LF CRLF", "GET /healthz HTTP/1.1\nHost: 127.0.0.1:" + port + "\n\r\n", 200},
  };
  for (const Case& c : cases) {
    const std::string answer = r.ask(c.request);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 120);
  }
  // Still serving.
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
}

TEST(StatusServer, IdleConnectionsNeitherPileUpNorLockOthersOut) {
  statuspage::ServerLimits limits;
  limits.MaxConnections = 8;
  limits.ConnectionTime = 2s;
  Running r(limits);
  ASSERT_TRUE(r.waitBound());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<Client>(r.Server->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // A real request after the flood is answered, though every slot was taken.
  const auto t0 = Clock::now();
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
  EXPECT_LT(Clock::now() - t0, 2s);
  // The server keeps no more than its bound: all but the newest few idle
  // connections were closed by it.
  int closed = 0;
  for (auto& c : idle)
    closed += c->closedByServer() ? 1 : 0;
  EXPECT_GE(closed, 200 - static_cast<int>(limits.MaxConnections));
}

TEST(StatusServer, SlowClientsAreCutOffAtTheTimeLimit) {
  statuspage::ServerLimits limits;
  limits.ConnectionTime = 500ms;
  Running r(limits);
  ASSERT_TRUE(r.waitBound());
  const std::string port = std::to_string(r.Server->port());

  // A client that trickles its request head, one byte at a time.
  Client trickle(r.Server->port());
  ASSERT_TRUE(trickle.connected());
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  const auto t0 = Clock::now();
  bool cut = false;
  for (char c : request) {
    if (!trickle.send(std::string_view(&c, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut || trickle.closedByServer());
  EXPECT_LT(Clock::now() - t0, 5s);

  // A client that asks for the page and never reads: its receive buffer is
  // tiny, so the answer cannot be written out; others are served meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int tiny = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(r.Server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A big page: many results with long notes.
  for (int i = 0; i < 50; ++i)
    r.History.result(std::chrono::system_clock::now(), "v", true, std::string(500, 'n'), 1,
                     statuspage::BatchOutcome::None, std::nullopt);
  for (int i = 0; i < 8000; ++i)
    r.History.heartbeat(std::chrono::system_clock::now(), true, "", 1ms);
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // The first bytes of the answer have come: the server has the request and
  // is writing an answer that does not fit.
  pollfd answering{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&answering, 1, 5000), 1) << "no answer began within 5 s";
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
  // After the time limit the server has let go of it: reading now ends in
  // the end of the stream or a reset, not in our own time limit.
  std::this_thread::sleep_for(700ms);
  char buf[65536];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = 0;
  int err = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  err = n < 0 ? errno : 0;
  ::close(fd);
  EXPECT_TRUE(n == 0 || err == ECONNRESET) << "recv: " << n << " errno " << err;
}

TEST(StatusServer, PortInUseWarnsOnceAndBindsWhenItIsFree) {
  LogCapture log;
  auto taken = platform::listenTCP("127.0.0.1", 0, 4);
  ASSERT_TRUE(taken) << taken.error().message();
  const auto port = platform::localPort(*taken);
  ASSERT_TRUE(port);
  statuspage::ServerLimits limits;
  limits.BindRetry = 100ms;
  Running r(limits, *port);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(r.Server->port(), 0);
  int warnings = 0;
  for (const auto& m : log.messages())
    warnings += m.starts_with("warn: status page: bind 127.0.0.1:" + std::to_string(*port) +
                              ": address already in use; trying again every minute")
                    ? 1
                    : 0;
  EXPECT_EQ(warnings, 1);
  *taken = platform::Socket();
  ASSERT_TRUE(r.waitBound());
  EXPECT_EQ(r.Server->port(), *port);
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
}

// voluntary + involuntary context switches of thread `tid` of this process.
long switches(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line))
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

TEST(StatusServer, AnIdleListenerDoesNotWakeUp) {
  Running r;
  ASSERT_TRUE(r.waitBound());
  EXPECT_EQ(statusOf(r.get("/healthz")), 200);
  std::this_thread::sleep_for(300ms);  // the answered connection's linger ends
  const long before = switches(r.TID.load());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(switches(r.TID.load()), before);
}

}  // namespace
}  // namespace zorvik::test
