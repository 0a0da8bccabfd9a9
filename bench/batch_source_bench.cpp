// The validator's dispatcher source on a large batch, against the batch
// tool's path over the same file: a loopback server serves FILE (read from
// disk as it is sent), the validator fetches, verifies, signs and attests it
// through DispatcherSource; then the file is verified directly, as
// `zorvik-batch verify` does. Prints both times, their ratio, the
// process's peak resident memory after each and the processor time each
// took (user and system; the server's as well where it shares the
// process). What a running node does once
// before its first batch (open its signing record, connect to the
// dispatcher, set up the digest's library) is a warm-up run of its own,
// answered 204, timed and printed apart from both.
//
//   batch_source_bench [--server-cpus CPUS] [--node-only] FILE
//                          both measurements, once each
//     --server-cpus CPUS   the server runs in a process of its own, on the
//                          processors CPUS (as taskset takes them: 12-14 or
//                          3,5), as a dispatcher on another machine would;
//                          without it, on threads of this process, sharing
//                          its processors
//     --node-only          only the node's path (for timing it as a whole
//                          process against zorvik-batch verify)
//   batch_source_bench --serve FILE    only serve (register, heartbeat, the
//                                      batch once, attestations) until
//                                      interrupted, for timing the real node
//                                      with ZORVIK_BATCH_SOURCE=dispatcher
//
// Make FILE with make_batch (10^6 lines are about 100 MB).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_source.h"
#include "batches/dispatcher_source.h"
#include "workload/batch_file.h"
#include "workload/validator.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string peakRSS() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return line.substr(6);
  }
  return "?";
}

// The processor time this process has taken so far, user and system, in
// seconds: with the server in a process of its own, the node's alone.
double processorSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool sendAll(int fd, const std::string& s) {
  return sendAll(fd, s.data(), s.size());
}

std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serves one connection: requests one after another until the peer closes.
void serveConnection(int fd, const std::string& file, std::atomic<int>& fetches,
                     std::atomic<int>& attestations, bool once) {
  std::string in;
  char buf[64 << 10];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos && at < headEnd)
      length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
    while (in.size() < headEnd + 4 + length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string path = in.substr(5, in.find(' ', 5) - 5);
    in.erase(0, headEnd + 4 + length);
    if (path == "/v1/provider/register") {
      sendAll(fd, answer(200, R"({"ok":true,"worker_token":"tok","heartbeat_sec":60})"));
    } else if (path == "/v1/validator/batch") {
      // Serving once: the batch, then 204. Otherwise 204 first, for the
      // node's warm-up run, then the batch every time.
      const int fetch = fetches.fetch_add(1);
      if (once ? fetch > 0 : fetch == 0) {
        sendAll(fd, answer(204, ""));
        continue;
      }
      // From the page cache straight to the socket, as a server of files
      // sends them: where the server shares the node's processors, its own
      // copies would be counted against the node.
      const int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (f < 0 || ::fstat(f, &st) != 0) {
        if (f >= 0)
          ::close(f);
        sendAll(fd, answer(500, "cannot open the batch file"));
        continue;
      }
      bool ok = sendAll(
          fd, "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n");
      off_t at = 0;
      while (ok && at < st.st_size) {
        const ssize_t n = ::sendfile(fd, f, &at, static_cast<std::size_t>(st.st_size - at));
        ok = n > 0;
      }
      ::close(f);
    } else if (path == "/v1/validator/attestation") {
      ++attestations;
      sendAll(fd, answer(200, ""));
    } else {
      sendAll(fd, answer(200, ""));
    }
  }
}

// A loopback listener serving on threads of its own; returns the port.
int listenLoopback(int& listenFd) {
  listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 16) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen on loopback");
    std::exit(1);
  }
  return ntohs(addr.sin_port);
}

// Accepts connections and serves each on a thread of its own, until the
// listener is closed.
void acceptLoop(int listenFd, const std::string& file, std::atomic<int>& fetches,
                std::atomic<int>& attestations, bool once) {
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
      return;
    // An answer's head and body go out in writes of their own: without
    // this, on a connection used before, the body's first segment would wait
    // for the peer's delayed acknowledgement of the head (some 40 ms).
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([fd, &file, &fetches, &attestations, once] {
      serveConnection(fd, file, fetches, attestations, once);
      ::close(fd);
    }).detach();
  }
}

// "12-14" or "3,5,7" (as taskset -c takes them) as a processor set.
bool parseCPUs(const char* text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE)
      return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE)
        return false;
      p = end;
    }
    for (long c = first; c <= last; ++c)
      CPU_SET(static_cast<int>(c), &set);
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return CPU_COUNT(&set) > 0;
}

// The server in a child process on processors of its own; ended and reaped
// with this owner.
class ServerProcess {
 public:
  ServerProcess(int listenFd, const std::string& file, const cpu_set_t& cpus) {
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        std::perror("server: sched_setaffinity");
        std::_Exit(1);
      }
      std::atomic<int> fetches{0}, attestations{0};
      acceptLoop(listenFd, file, fetches, attestations, false);
      std::_Exit(0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class FileSource : public zorvik::ByteSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  zorvik::Result<std::size_t> read(char* buf, std::size_t size) override {
    return std::fread(buf, 1, size, f_);
  }

 private:
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  bool serveOnly = false, nodeOnly = false;
  const char* serverCPUs = nullptr;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0)
      serveOnly = true;
    else if (std::strcmp(argv[i], "--node-only") == 0)
      nodeOnly = true;
    else if (std::strcmp(argv[i], "--server-cpus") == 0 && i + 1 < argc)
      serverCPUs = argv[++i];
    else
      files.emplace_back(argv[i]);
  }
  cpu_set_t cpus;
  if (files.size() != 1 || (serveOnly && (nodeOnly || serverCPUs != nullptr)) ||
      (serverCPUs != nullptr && !parseCPUs(serverCPUs, cpus))) {
    std::fprintf(stderr,
                 "usage: batch_source_bench [--server-cpus CPUS] [--node-only] FILE\n"
                 "       batch_source_bench --serve FILE\n");
    return 2;
  }
  const std::string file = files.front();
  int listenFd = -1;
  const int port = listenLoopback(listenFd);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::atomic<int> fetches{0}, attestations{0};
  std::unique_ptr<ServerProcess> server;
  if (serverCPUs != nullptr) {
    // Before any thread of this process starts.
    server = std::make_unique<ServerProcess>(listenFd, file, cpus);
    ::close(listenFd);
  } else {
    std::thread(acceptLoop, listenFd, std::cref(file), std::ref(fetches), std::ref(attestations),
                serveOnly)
        .detach();
  }
  if (serveOnly) {
    std::printf("serving %s at %s (the batch once, then 204)\n", file.c_str(), url.c_str());
    std::fflush(stdout);
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::array<std::uint8_t, 64> key{};
  key[0] = 1;
  zorvik::batches::DispatcherSourceOptions options;
  options.DispatcherURL = url;
  options.ProviderID = "bench";
  options.Credential = std::make_shared<zorvik::dispatcher::Credential>("tok");
  options.PublicKey = std::string(64, '0');
  char stateDir[] = "/tmp/zorvik-bench-XXXXXX";
  if (::mkdtemp(stateDir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // Removed on every way out, the failed runs' included.
  struct RemovedAtEnd {
    const char* path;
    ~RemovedAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeStateDir{stateDir};
  options.StateDir = stateDir;
  // The signing record on disk, as a node keeps it, for a key made now.
  options.RecordDir = stateDir;
  options.KeyMadeThisRun = true;
  // No jitter before the fetch that follows the warm-up's 204, and no wait
  // after it.
  options.FetchRandom = [](std::uint64_t) { return std::uint64_t{0}; };
  zorvik::workload::ZorvValidator validator(
      "", key, url, std::make_shared<zorvik::batches::DispatcherSource>(options),
      std::chrono::nanoseconds(0));
  std::stop_source stop;
  // What a running node has done once before its batches come, outside both
  // timings: the signing record opened (made, here, with its commits), the
  // connection to the dispatcher made (a run answered 204), and the digest's
  // library set up.
  auto t0 = Clock::now();
  auto warm = validator.Run(stop.get_token());
  zorvik::workload::BatchVerifier warmDigest;
  (void)warmDigest.finish(std::string(64, '0'));
  const double warmSec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!warm || warm->Note != "no batch pending") {
    std::fprintf(stderr, "warm-up run: %s\n",
                 warm ? warm->Note.c_str() : warm.error().message().c_str());
    return 1;
  }
  std::printf("warm-up (signing record opened, connection made, answered 204): %.3f s\n", warmSec);
  t0 = Clock::now();
  double p0 = processorSeconds();
  auto r = validator.Run(stop.get_token());
  const double nodeSec = std::chrono::duration<double>(Clock::now() - t0).count();
  const double nodeCPU = processorSeconds() - p0;
  if (!r) {
    std::fprintf(stderr, "run: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf(
      "node path (fetch, verify, sign, attest over loopback, server %s): %.3f s, note "
      "\"%s\"; peak RSS so far%s\n",
      serverCPUs != nullptr ? "in its own process" : "on threads of this process", nodeSec,
      r->Note.c_str(), peakRSS().c_str());
  if (nodeOnly) {
    std::printf("processor time of this process: node path %.3f s\n", nodeCPU);
    return 0;
  }

  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    std::perror(file.c_str());
    return 1;
  }
  FileSource source(f);
  zorvik::workload::BatchVerifier verifier;
  t0 = Clock::now();
  p0 = processorSeconds();
  auto header = zorvik::workload::readBatchFile(source, file, verifier);
  const bool ok = header && header->Root && verifier.finish(*header->Root);
  const double fileSec = std::chrono::duration<double>(Clock::now() - t0).count();
  const double fileCPU = processorSeconds() - p0;
  std::fclose(f);
  std::printf("file path (read and verify, as zorvik-batch verify): %.3f s, %s; peak RSS%s\n",
              fileSec, ok ? "verified" : "FAILED", peakRSS().c_str());
  std::printf("ratio node/file: %.2f\n", nodeSec / fileSec);
  std::printf("processor time of this process: node path %.3f s, file path %.3f s, ratio %.2f\n",
              nodeCPU, fileCPU, nodeCPU / fileCPU);
  return 0;
}
