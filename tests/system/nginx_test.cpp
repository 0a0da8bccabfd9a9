// A standard HTTP server in front of the local dispatcher, as a pool would
// run one: Debian's nginx as a reverse proxy on loopback, compressing JSON
// answers with gzip. A real node fetches a batch through it, verifies and
// signs it, and the test notes the bytes on the wire against the batch's
// size. nginx runs with a configuration of its own in a scratch directory, on
// a free port, in the foreground as one process, started and stopped here.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/test_env.h"
#include "system/dispatcher_process.h"
#include "workload/payout.h"

namespace zorvik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string nginxPath() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0)
      return p;
  }
  return "";
}

// A port that was free a moment ago on 127.0.0.1.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Whether the child `pid` has ended (a zombie, not reaped yet).
bool ended(pid_t pid) {
  const std::string text = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// nginx.conf for a proxy on `port` in front of `upstream` ("127.0.0.1:N"):
// gzip for JSON, the upstream asked for the plain bytes, one line per
// request in access.log with the bytes sent and the upstream's body length.
std::string nginxConfig(const std::string& dir, int port, const std::string& upstream) {
  return "master_process off;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log warn;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  client_body_temp_path " +
         dir +
         "/body;\n"
         "  proxy_temp_path " +
         dir +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/scgi;\n"
         "  log_format wire '$request_uri $status $body_bytes_sent "
         "$upstream_response_length \"$sent_http_content_encoding\"';\n"
         "  access_log " +
         dir +
         "/access.log wire;\n"
         "  gzip on;\n"
         "  gzip_types application/json;\n"
         "  gzip_min_length 256;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    location / {\n"
         "      proxy_pass http://" +
         upstream +
         ";\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_buffering off;\n"
         "      proxy_request_buffering off;\n"
         "      proxy_set_header Accept-Encoding \"\";\n"
         "    }\n"
         "  }\n"
         "}\n";
}

// A batch that verifies: `lines` payout lines, one per line of the file.
std::string makeBatch(std::int64_t epoch, int lines) {
  std::vector<workload::payoutLine> payouts;
  std::string body;
  for (int i = 0; i < lines; ++i) {
    const double pow = (i % 1000) + 0.5;
    payouts.push_back({"provider-" + std::to_string(i), pow, 0.25, pow + 0.25});
    body += i == 0 ? "\n  " : ",\n  ";
    body += R"({"provider_id": "provider-)" + std::to_string(i) + R"(", "pow_zorv": )" +
            std::to_string(i % 1000) + R"(.5, "ai_zorv": 0.25, "total_zorv": )" +
            std::to_string(i % 1000) + ".75}";
  }
  return R"({"epoch": )" + std::to_string(epoch) + R"(, "root": ")" +
         workload::computeRoot(payouts) + R"(", "payouts": [)" + body + "\n]}\n";
}

TEST(NginxInFront, ANodeFetchesAGzippedBatchThroughItAndSignsIt) {
  const std::string nginx = nginxPath();
  if (nginx.empty())
    GTEST_SKIP() << "nginx is not installed (Debian package nginx; scripts/install-deps.sh "
                    "installs it): the proxy test cannot run";
  ScratchTree tree("zorvik-nginx");
  ASSERT_TRUE(tree.ready());
  const std::string dir = tree.Root + "/nginx";
  const std::string batches = tree.Root + "/batches";
  fs::create_directories(dir);
  fs::create_directories(batches);
  constexpr int kLines = 20'000;
  const std::string batch = makeBatch(5, kLines);
  std::ofstream(batches + "/05.json", std::ios::binary) << batch;

  auto d = startDispatcher({"--batches", batches, "--heartbeat-sec", "1"});
  ASSERT_TRUE(d) << d.error().message();

  // nginx on a port that was free; tried again when another took it first.
  std::unique_ptr<Process> proxy;
  int port = 0;
  std::string why;
  for (int attempt = 0; attempt < 5 && !proxy; ++attempt) {
    port = freePort();
    std::ofstream(dir + "/nginx.conf")
        << nginxConfig(dir, port, "127.0.0.1:" + std::to_string(d->Port));
    SpawnOptions o;
    o.Program = nginx;
    o.Args = {"-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf", "-g", "daemon off;"};
    o.Env = childBaseEnv();
    auto started = Process::start(o);
    ASSERT_TRUE(started) << started.error().message();
    // Up once it answers; a start that failed has ended.
    const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
      RunningDispatcher probe;
      probe.Port = port;
      up = probe.get("/v1/providers").Status == 200;
      if (!up && ended((*started)->pid()))
        break;
      if (!up)
        std::this_thread::sleep_for(50ms);
    }
    if (up)
      proxy = std::move(*started);
    else
      why = fileText(dir + "/error.log") + (*started)->stderrText();
  }
  if (!proxy)
    GTEST_SKIP() << "nginx cannot run here, so the proxy test is skipped: " << why;

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto node = Process::start(daemonOptions(tree, {"--id", "behind-nginx", "--dispatcher", url},
                                           {"ZORVIK_BATCH_SOURCE=dispatcher"}));
  ASSERT_TRUE(node) << node.error().message();
  const std::string note = "epoch 5 signed (" + std::to_string(kLines) + " payouts verified)";
  EXPECT_TRUE((*node)->waitForStderr(note, kHangTimeout)) << (*node)->stderrText();
  EXPECT_TRUE(
      d->Process->waitForStderr("epoch 5: behind-nginx signed, signature valid", kHangTimeout))
      << d->Process->stderrText();

  ASSERT_TRUE(proxy->sendSignal(SIGTERM));
  EXPECT_TRUE(proxy->wait(kHangTimeout));
  // "/v1/validator/batch 200 <bytes sent> <upstream body> "gzip""
  std::istringstream log(fileText(dir + "/access.log"));
  std::string line;
  bool seen = false;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string path, status, sent, upstream, encoding;
    fields >> path >> status >> sent >> upstream >> encoding;
    if (path != "/v1/validator/batch" || status != "200")
      continue;
    seen = true;
    EXPECT_EQ(encoding, "\"gzip\"") << line;
    EXPECT_EQ(std::stoull(upstream), batch.size()) << line;
    const double ratio = static_cast<double>(batch.size()) / std::stod(sent);
    EXPECT_GT(ratio, 2.0) << "JSON compresses several times: " << line;
    std::cout << "batch of " << batch.size() << " bytes: " << sent
              << " bytes on the wire through nginx (" << ratio << " times smaller)\n";
  }
  EXPECT_TRUE(seen) << fileText(dir + "/access.log");
}

}  // namespace
}  // namespace zorvik::test
