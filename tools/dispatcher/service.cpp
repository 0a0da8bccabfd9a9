#include "tools/dispatcher/service.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "base/ascii.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/quote.h"
#include "dispatcher/messages.h"
#include "dispatcher/protocol.h"
#include "platform/unique_handle.h"
#include "tools/dispatcher/listing.h"
#include "tools/dispatcher/shown.h"

namespace zorvik::localdispatcher {
namespace {

constexpr char kJSON[] = "application/json";
constexpr char kJSONLines[] = "application/x-ndjson";
// The local dispatcher's own paths; the protocol's are in dispatcher/protocol.h.
constexpr std::string_view kProvidersPath = "/v1/providers";
constexpr std::string_view kBatchesPath = "/v1/batches";
constexpr std::string_view kAttestationsPath = "/v1/attestations";

// When the request that this worker thread is serving reached routing. The
// server serves each request on one thread from routing to the log call, so a
// thread-local value carries the start from one to the other. Empty for a
// request rejected before routing (e.g. a malformed request line).
thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

void answerJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJSON);
}

void answerError(httplib::Response& res, int status, std::string_view message) {
  std::string body;
  json::ObjectWriter w(body);
  w.string("error", message);
  w.close();
  answerJSON(res, status, body);
}

void answerUnauthorized(httplib::Response& res, std::string_view message) {
  res.set_header("WWW-Authenticate", "Bearer realm=\"zorvik-dispatcher\"");
  answerError(res, 401, message);
}

// A message for the status when no handler wrote a body of its own.
std::string defaultMessage(int status) {
  if (status == 404)
    return notFoundText();
  switch (status) {
    case 400:
      return "bad request";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large: at most 65536 bytes";
    case 414:
      return "request target too long";
    default:
      return status >= 500 ? "internal error" : "request failed";
  }
}

// Reads a provider's record (`what` names its kind) from a request body;
// answers 400 and returns false when the body is not one or names no provider.
template <typename Record>
bool readProviderRecord(std::string_view body, std::string_view what, Record& record,
                        httplib::Response& res) {
  if (auto read = decode(body, record); !read) {
    answerError(res, 400, "not a " + std::string(what) + " record: " + read.error().message());
    return false;
  }
  if (record.ProviderID.empty()) {
    answerError(res, 400, "provider_id is required");
    return false;
  }
  return true;
}

// Answers 503 for a change that --db could not keep.
void answerNotKept(httplib::Response& res, std::string_view what, const Error& why) {
  logLine("cannot keep " + std::string(what) + ": " + why.message());
  res.set_header("Retry-After", "60");
  answerError(
      res, 503,
      "cannot keep the " + std::string(what) + " (" + why.message() + "); send it again later");
}

void handleRegister(Service& service, const httplib::Request&, std::string_view body,
                    httplib::Response& res) {
  ProviderTable& table = service.Table;
  dispatcher::RegisterReq request;
  if (!readProviderRecord(body, "registration", request, res))
    return;
  Result<std::string> token = table.registerProvider(request, Instant::now());
  if (!token) {
    answerNotKept(res, "registration", token.error());
    return;
  }
  dispatcher::RegisterResp answer;
  answer.OK = true;
  answer.WorkerToken = std::move(*token);
  answer.HeartbeatSec = table.period().count();
  answer.AssignedModels.emplace();  // none assigned: [] rather than null
  auto encoded = dispatcher::encode(answer);
  if (!encoded) {  // cannot happen: the answer holds no floating-point value
    answerError(res, 500, "cannot encode the registration answer");
    return;
  }
  logLine("registered provider " + quote(request.ProviderID) + " (daemon " +
          quote(request.DaemonVersion) + ", os " + quote(request.OS) + ", arch " +
          quote(request.Arch) + ")");
  answerJSON(res, 200, *encoded);
}

// The bearer token of a request to an endpoint that needs one, when it
// belongs to a registered provider; otherwise answers 401 and gives nothing.
// The credential is checked before the body is looked at, so that a caller
// without one learns nothing from the answers.
std::optional<std::string> workerToken(const ProviderTable& table, const httplib::Request& req,
                                       httplib::Response& res) {
  const std::string authorization = req.get_header_value("Authorization");
  const auto token = bearerToken(authorization);
  if (!token) {
    answerUnauthorized(res,
                       "missing worker token: send \"Authorization: Bearer <token>\" "
                       "with the token from the registration answer");
    return std::nullopt;
  }
  if (!table.providerFor(*token)) {
    answerUnauthorized(res, "unknown worker token: register again");
    return std::nullopt;
  }
  return std::string(*token);
}

// Answers a refused token check; true when the token was accepted.
bool acceptedToken(ProviderTable::BeatOutcome outcome, httplib::Response& res) {
  switch (outcome) {
    case ProviderTable::BeatOutcome::Accepted:
      return true;
    case ProviderTable::BeatOutcome::UnknownToken:  // replaced by a registration just now
      answerUnauthorized(res, "unknown worker token: register again");
      return false;
    case ProviderTable::BeatOutcome::WrongProvider:
      answerError(res, 403, "the worker token belongs to another provider");
      return false;
  }
  return false;
}

void handleHeartbeat(Service& service, const httplib::Request& req, std::string_view body,
                     httplib::Response& res) {
  ProviderTable& table = service.Table;
  const auto token = workerToken(table, req, res);
  if (!token)
    return;
  dispatcher::HeartbeatReq beat;
  if (!readProviderRecord(body, "heartbeat", beat, res))
    return;
  if (acceptedToken(table.heartbeat(*token, beat, Instant::now()), res))
    answerJSON(res, 200, R"({"ok":true})");
}

// How long an idle connection is kept, and the worker threads (installService).
constexpr time_t kKeepAliveSec = 1;
constexpr std::size_t kWorkers = 32;

// How much of a batch file goes to the connection at a time.
constexpr std::size_t kPiece = 64 * 1024;

// Whether the server library compresses an answer to this request: it looks
// for "gzip" (or "br", which it prefers) in the Accept-Encoding as written.
bool acceptsCompression(const httplib::Request& req) {
  const std::string accepted = req.get_header_value("Accept-Encoding");
  return accepted.find("gzip") != std::string::npos || accepted.find("br") != std::string::npos;
}

// Answers 200 with the bytes of `batch`, read from the file in pieces as the
// connection takes them: as they stand with their length, or, for a request
// that accepts compression, compressed by the server as they go (chunked;
// gzip for a node, which asks for gzip alone). A read
// error ends the connection, so that the node sees a body cut short rather
// than a wrong one.
void answerBatchFile(const BatchFile& batch, const std::string& provider, bool compressed,
                     httplib::Response& res) {
  const int fd = ::open(batch.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    logLine("cannot hand out " + shownCapped(batch.Name) + ": open: " + why);
    answerError(res, 500, "the batch file cannot be opened: " + why);
    return;
  }
  // Shared by the answer's content provider: closed with its last owner.
  auto file = std::make_shared<platform::UniqueFd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    const std::string why = std::strerror(errno);
    logLine("cannot hand out " + shownCapped(batch.Name) + ": stat: " + why);
    answerError(res, 500, "the batch file cannot be read: " + why);
    return;
  }
  std::string line =
      "handing out " + shownCapped(batch.Name) + " (epoch " + std::to_string(batch.Epoch) + ") to ";
  appendShown(line, provider);
  logLine(line);
  res.status = 200;
  if (compressed) {
    const auto size = static_cast<std::size_t>(st.st_size);
    res.set_chunked_content_provider(
        kJSON, [file, size](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          char buf[kPiece];
          const ssize_t n = ::pread(file->get(), buf, std::min(size - offset, kPiece),
                                    static_cast<off_t>(offset));
          if (n <= 0)
            return false;  // a read error, or the file shrank under us
          return sink.write(buf, static_cast<std::size_t>(n));
        });
    return;
  }
  res.set_content_provider(static_cast<std::size_t>(st.st_size), kJSON,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[kPiece];
                             const ssize_t n = ::pread(file->get(), buf, std::min(length, kPiece),
                                                       static_cast<off_t>(offset));
                             if (n <= 0)
                               return false;  // a read error, or the file shrank under us
                             return sink.write(buf, static_cast<std::size_t>(n));
                           });
}

void handleFetch(Service& service, const httplib::Request& req, std::string_view body,
                 httplib::Response& res) {
  ProviderTable& table = service.Table;
  const AttestationBook& book = service.Book;
  BatchShelf* shelf = service.Shelf;
  const auto token = workerToken(table, req, res);
  if (!token)
    return;
  BatchRequest request;
  if (!readProviderRecord(body, "batch request", request, res))
    return;
  if (!acceptedToken(table.authorize(*token, request.ProviderID), res))
    return;
  if (shelf != nullptr) {
    for (const BatchFile& batch : shelf->rescan()) {
      if (!book.attested(request.ProviderID, batch.Epoch, batch.Root)) {
        answerBatchFile(batch, request.ProviderID, acceptsCompression(req), res);
        return;
      }
    }
  }
  if (service.PaceSec > 0)
    res.set_header("Retry-After", std::to_string(service.PaceSec));
  res.status = 204;
}

void handleAttestation(Service& service, const httplib::Request& req, std::string_view body,
                       httplib::Response& res) {
  ProviderTable& table = service.Table;
  AttestationBook& book = service.Book;
  BatchShelf* shelf = service.Shelf;
  const auto token = workerToken(table, req, res);
  if (!token)
    return;
  Attestation a;
  if (!readProviderRecord(body, "attestation", a, res))
    return;
  if (!acceptedToken(table.authorize(*token, a.ProviderID), res))
    return;
  if (const auto problem = attestationProblem(a)) {
    answerError(res, 400, *problem);
    return;
  }
  bool served = false;
  if (shelf != nullptr) {
    const std::vector<BatchFile> batches = shelf->rescan();
    served = std::any_of(batches.begin(), batches.end(), [&a](const BatchFile& b) {
      return b.Epoch == a.Epoch && b.Root == a.Root;
    });
  }
  const Result<AttestationBook::Recorded> recorded =
      book.record(a, std::chrono::system_clock::now());
  if (!recorded) {
    answerNotKept(res, "attestation", recorded.error());
    return;
  }
  logLine(attestationLogLine(a, *recorded, static_cast<std::int64_t>(table.size()), served));
  answerJSON(res, 200, R"({"ok":true})");
}

void handleBatchList(Service& service, const httplib::Request&, std::string_view,
                     httplib::Response& res) {
  std::vector<BatchFile> served;
  if (service.Shelf != nullptr)
    served = service.Shelf->rescan();
  answerJSON(res, 200, batchesJSON(served, service.Book.list()));
}

void handleList(Service& service, const httplib::Request&, std::string_view,
                httplib::Response& res) {
  answerJSON(res, 200, providersJSON(service.Table.list(Instant::now()), service.Table.period()));
}

void handleExport(Service& service, const httplib::Request& req, std::string_view,
                  httplib::Response& res) {
  std::optional<std::int64_t> epoch;
  if (req.has_param("epoch")) {
    const std::string text = req.get_param_value("epoch");
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      answerError(
          res, 400,
          "epoch must be a whole number, as in " + std::string(kAttestationsPath) + "?epoch=42");
      return;
    }
    epoch = value;
  }
  res.status = 200;
  res.set_content(attestationLines(service.Book.list(), epoch), kJSONLines);
}

const std::vector<Endpoint> kEndpoints = {
    {"POST", dispatcher::kRegisterPath, kMaxBodyBytes, "register a provider, answer a worker token",
     handleRegister},
    {"POST", dispatcher::kHeartbeatPath, kMaxBodyBytes,
     "heartbeat with \"Authorization: Bearer <token>\"", handleHeartbeat},
    {"GET", kProvidersPath, 0, "the registered providers as JSON", handleList},
    {"POST", dispatcher::kBatchPath, kMaxBodyBytes, "the next batch for a node (204: none pending)",
     handleFetch},
    {"POST", dispatcher::kAttestationPath, kMaxAttestationBytes,
     "a node's signature of a batch, or its refusal", handleAttestation},
    {"GET", kBatchesPath, 0, "the batches with their attestations as JSON", handleBatchList},
    {"GET", kAttestationsPath, 0, "every attestation (?epoch=N: of one epoch) as JSON lines",
     handleExport},
};

// A handler for a request whose body has been read in full and is within
// its endpoint's limit.
using BodyHandler =
    std::function<void(const httplib::Request&, std::string_view body, httplib::Response&)>;

// Wraps `handler` so that it runs only with a complete body of at most
// `limit` bytes; otherwise answers 413 or 400 itself. The server's own size
// limit covers only bodies of stated length, so a chunked body or one that
// runs until the connection ends is measured here. Past the limit the rest is
// read and dropped, not kept, so that the answer still reaches the client and
// the connection stays in step.
httplib::Server::HandlerWithContentReader withBody(BodyHandler handler,
                                                   std::size_t limit = kMaxBodyBytes) {
  return [handler = std::move(handler), limit](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    const auto receive = [&body, &tooLarge, limit](const char* data, std::size_t n) {
      if (tooLarge)
        return true;
      if (body.size() + n > limit) {
        tooLarge = true;
        std::string().swap(body);
        return true;
      }
      body.append(data, n);
      return true;
    };
    bool complete = false;
    if (!req.has_header("Content-Length") &&
        req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
      // A request with neither has no body; the server would otherwise wait
      // for the connection to end.
      complete = true;
    } else if (req.is_multipart_form_data()) {
      // Read through the form's parser (the plain reader cannot take it);
      // no endpoint accepts a form, which the JSON decoding then reports.
      complete = reader([](const httplib::MultipartFormData&) { return true; }, receive);
    } else {
      complete = reader(receive);
    }
    // 413 from the server: a stated length above its limit, body skipped.
    if (tooLarge || res.status == 413) {
      answerError(res, 413, "request body too large: at most " + std::to_string(limit) + " bytes");
      return;
    }
    if (!complete) {
      answerError(res, 400, "the request body could not be read (malformed or cut short)");
      return;
    }
    handler(req, body, res);
  };
}

// Answers 405 on `path` for every method that it does not serve.
void refuseOtherMethods(httplib::Server& server, const std::string& path, bool servesGet) {
  const std::string allow = servesGet ? "GET, HEAD" : "POST";
  const auto refuse = [allow](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", allow);
    answerError(res, 405, "method not allowed: use " + allow);
  };
  const auto refuseWithBody = withBody([refuse](const httplib::Request& req, std::string_view,
                                                httplib::Response& res) { refuse(req, res); });
  if (servesGet) {
    server.Post(path, refuseWithBody);
  } else {
    server.Get(path, refuse);  // HEAD too
  }
  server.Put(path, refuseWithBody);
  server.Patch(path, refuseWithBody);
  server.Delete(path, refuseWithBody);
  server.Options(path, refuse);
}

}  // namespace

const std::vector<Endpoint>& endpoints() {
  return kEndpoints;
}

std::string notFoundText() {
  std::string text = "not found: this dispatcher serves";
  for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
    text += i == 0 ? " " : i + 1 == kEndpoints.size() ? " and " : ", ";
    text += std::string(kEndpoints[i].Method) + " " + std::string(kEndpoints[i].Path);
  }
  return text;
}

void installService(httplib::Server& server, Service& service) {
  // The largest limit of any endpoint; withBody() holds each to its own.
  std::size_t largest = 0;
  for (const Endpoint& e : kEndpoints)
    largest = std::max(largest, e.BodyLimit);
  server.set_payload_max_length(largest);
  // The server's default also sets SO_REUSEPORT, with which a second
  // dispatcher could bind the same port and silently share its requests.
  // SO_REUSEADDR alone still allows a restart on the port at once.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The server gives each connection a worker thread for as long as it is
  // kept alive. Every node keeps two (its heartbeats, its batch source), so
  // the library's defaults (a worker per core, five idle seconds) left fifty
  // nodes queueing for seconds behind idle connections; a second of idling
  // and more workers serve a pool of that size at once.
  server.set_keep_alive_timeout(kKeepAliveSec);
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  // Handlers are tried in the order they are added; every method that
  // carries a body gets a handler that measures it (withBody), down to the
  // catch-all 404 at the end, so no body escapes the size limit.
  for (const Endpoint& e : kEndpoints) {
    const std::string path(e.Path);
    const auto handle = e.Handle;
    if (e.Method == "GET") {
      server.Get(path, [&service, handle](const httplib::Request& req, httplib::Response& res) {
        handle(service, req, {}, res);
      });
    } else {
      server.Post(path, withBody([&service, handle](
                                     const httplib::Request& req, std::string_view body,
                                     httplib::Response& res) { handle(service, req, body, res); },
                                 e.BodyLimit));
    }
  }
  for (const Endpoint& e : kEndpoints)
    refuseOtherMethods(server, std::string(e.Path), e.Method == "GET");
  const auto notFound =
      withBody([](const httplib::Request&, std::string_view, httplib::Response& res) {
        answerError(res, 404, notFoundText());
      });
  server.Post(".*", notFound);
  server.Put(".*", notFound);
  server.Patch(".*", notFound);
  server.Delete(".*", notFound);

  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called for every answer of 400 or more; fills in a body where no handler
  // wrote one (unknown paths, oversized or malformed requests).
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        answerError(res, res.status, defaultMessage(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::optional<std::chrono::nanoseconds> took;
    if (requestStart)
      took = std::chrono::steady_clock::now() - *requestStart;
    requestStart.reset();
    logLine(
        requestLogLine(req.method, req.path, res.status, req.remote_addr, req.remote_port, took));
  });
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      !startsWithIgnoringAsciiCase(authorization, kScheme))
    return std::nullopt;
  return authorization.substr(kScheme.size());
}

std::string requestLogLine(std::string_view method, std::string_view path, int status,
                           std::string_view remoteAddr, int remotePort,
                           std::optional<std::chrono::nanoseconds> duration) {
  std::string line;
  appendShown(line, method);
  line += ' ';
  appendShown(line, path);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  if (remoteAddr.find(':') != std::string_view::npos) {
    line += '[';
    appendShown(line, remoteAddr);
    line += ']';
  } else {
    appendShown(line, remoteAddr);
  }
  line += ':';
  line += std::to_string(remotePort);
  line += ' ';
  if (duration) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1fms", static_cast<double>(duration->count()) / 1e6);
    line += ms;
  } else {
    line += '-';
  }
  return line;
}

}  // namespace zorvik::localdispatcher
