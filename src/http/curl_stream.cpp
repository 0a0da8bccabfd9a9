// The session's streamed exchange (HttpClient::postStreaming): one POST
// whose answer body is handed to the reader as it arrives, without
// redirects, bounded by its own limits instead of the client's time limit.
// A gzip-coded body is inflated here as it is read (gzip_inflate.h), not by
// libcurl: libcurl would inflate a whole network read at once, up to about
// a thousand times its size, and hold it while the reader keeps the transfer
// paused.
#include <algorithm>
#include <cstring>
#include <utility>

#include "http/curl_exchange.h"
#include "http/url.h"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;

// libcurl's network read for a streamed answer, in place of its 16 KiB
// default (CURL_MAX_WRITE_SIZE, restored for the other calls): a long body
// then costs a sixteenth of the receive calls and wake-ups.
constexpr long kStreamReadSize = 256L << 10;

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::size_t CurlSession::onStreamBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<StreamExchange*>(user);
  const std::size_t len = size * n;
  if (s->Pending.size() - s->PendingAt >= StreamExchange::kStreamHold) {
    // libcurl keeps this piece and hands it over again once unpaused.
    if (!s->Paused)
      s->PausedAt = MonotonicClock::now();
    s->Paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s->Limits.MaxBytes - s->Received < len) {
    s->TooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (s->PendingAt == s->Pending.size()) {
    s->Pending.clear();
    s->PendingAt = 0;
  }
  // Into the reader's buffer as far as it goes: Pending is empty whenever
  // one is lent, so the body's order holds.
  std::size_t direct = 0;
  if (s->Target != nullptr) {
    direct = std::min(len, s->TargetRoom - s->TargetGot);
    std::memcpy(s->Target + s->TargetGot, data, direct);
    s->TargetGot += direct;
  }
  try {
    s->Pending.append(data + direct, len - direct);
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  s->Received += len;
  return len;
}

void CurlSession::moved(StreamExchange& s, std::uint64_t bytes) {
  s.WindowBytes += bytes;
  if (s.WindowBytes >= s.Limits.MinBytes) {
    s.WindowStart = MonotonicClock::now();
    s.WindowBytes = 0;
  }
}

void CurlSession::countMoved(StreamExchange& s, CURLINFO info, std::uint64_t& seen) {
  curl_off_t got = 0;
  if (curl_easy_getinfo(easy_.get(), info, &got) != CURLE_OK || got < 0)
    return;
  const auto total = static_cast<std::uint64_t>(got);
  if (total > seen) {
    moved(s, total - seen);
    seen = total;
  }
}

Result<std::unique_ptr<CurlSession::StreamExchange>> CurlSession::openStream(
    std::stop_token stop, const std::string& url, std::string body, std::string_view token,
    const StreamLimits& limits, const std::vector<std::string>& extraHeaders,
    const std::vector<std::string>& capturedHeaders) {
  std::unique_lock lock(mu_);
  if (!easy_ || !multi_)
    return fail(transportError(url, "cannot set up the HTTP library (out of memory?)"));
  if (!validHeaderValue(token)) {
    return fail(
        transportError(url, "the worker token contains a control character and cannot be sent"));
  }
  for (const std::string& header : extraHeaders) {
    if (!validHeaderValue(header))
      return fail(transportError(url, "a request header contains a control character"));
  }
  auto target = parseTarget(url);
  if (!target)
    return fail(target.error());
  if (stop.stop_requested())
    return fail(canceled(url));

  auto s = std::make_unique<StreamExchange>();
  s->Lock = std::move(lock);
  s->URL = url;
  s->RequestBody = std::move(body);
  s->Stop = stop;
  s->Limits = limits;
  const auto start = MonotonicClock::now();
  s->Deadline = addSaturating(start, limits.Total);
  s->WindowStart = start;

  // libcurl's own "Accept: */*" and "Expect: 100-continue" are not ours to
  // send. No redirect is followed, so the token only goes to this host.
  bool ok = appendHeader(s->Headers, "Accept:") && appendHeader(s->Headers, "Expect:") &&
            appendHeader(s->Headers, "Content-Type: application/json");
  if (!token.empty())
    ok = ok && appendHeader(s->Headers, "Authorization: Bearer " + std::string(token));
  for (const std::string& header : extraHeaders)
    ok = ok && appendHeader(s->Headers, header);
  if (!ok)
    return fail(transportError(url, "out of memory"));

  CURL* e = easy_.get();
  s->X.Easy = e;
  for (const std::string& name : capturedHeaders)
    s->X.Captured.push_back({name, std::nullopt});
  prepare(url, *target, s->Headers.get(), s->RequestBody, limits.Total, s->X);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onStreamBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  // Still asked for (Accept-Encoding: gzip), and refused as in onHeader when
  // another coding comes, but inflated by readStream.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReadSize);
  if (const CURLMcode added = curl_multi_add_handle(multi_.get(), e); added != CURLM_OK) {
    closeStream(*s);
    return fail(transportError(url, curl_multi_strerror(added)));
  }
  s->Added = true;

  pumpStream(*s, true);
  if (!s->X.HeadersDone) {
    std::optional<Error> why;
    if (s->X.Refusal) {
      why = transportError(url, *s->X.Refusal);
    } else if (s->X.HandshakeTooSlow) {
      why = transportError(url,
                           "TLS handshake timeout: the server did not complete the "
                           "handshake within " +
                               std::to_string(kHandshakeLimit.count()) + " seconds");
    } else if (s->Stop.stop_requested()) {
      why = canceled(url);
    } else if (s->X.OutOfDescriptors) {
      why = transportError(url, outOfDescriptorsCause());
    } else {
      why = transportError(url, s->Failure ? s->Failure->message() : "no answer");
    }
    closeStream(*s);
    return fail(std::move(*why));
  }
  if (s->X.GzipLayers == 1)
    s->Inflater = std::make_unique<GzipInflater>();
  curl_off_t length = -1;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    s->Announced = static_cast<std::uint64_t>(length);
    if (*s->Announced > limits.MaxBytes && !s->Failure) {
      s->Failure = Error("the answer announces " + std::to_string(length) +
                         " bytes, more than the limit of " + std::to_string(limits.MaxBytes));
    }
  }
  return s;
}

void CurlSession::pumpStream(StreamExchange& s, bool untilHeaders) {
  CURLM* m = multi_.get();
  // Wakes the poll below from whichever thread raises the token.
  std::stop_callback wake(s.Stop, [m] { curl_multi_wakeup(m); });
  for (;;) {
    if (s.Failure || s.Done)
      return;
    if (s.Stop.stop_requested()) {
      s.Failure = canceledError();
      return;
    }
    if (untilHeaders ? s.X.HeadersDone : s.PendingAt < s.Pending.size() || s.TargetGot > 0)
      return;
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      s.Failure = Error(curl_multi_strerror(mc));
      return;
    }
    if (running == 0) {
      s.Done = true;
      s.Failure = finishedFailure();
      if (s.TooLarge) {
        s.Failure =
            Error("the body passes the limit of " + std::to_string(s.Limits.MaxBytes) + " bytes");
      }
      return;
    }
    // A large request taken in slowly by the peer moves no answer byte for a
    // long time: what goes out counts as progress as well. Answer bytes count
    // as they came on the wire, so a compressed body is held to the same rate
    // (and checked also while it trickles in).
    countMoved(s, CURLINFO_SIZE_UPLOAD_T, s.Sent);
    countMoved(s, CURLINFO_SIZE_DOWNLOAD_T, s.WireReceived);
    const auto now = MonotonicClock::now();
    if (now >= s.Deadline) {
      s.Failure =
          Error("the transfer took longer than its limit of " + secondsText(s.Limits.Total));
      return;
    }
    const auto windowEnds = addSaturating(s.WindowStart, s.Limits.Window);
    if (now >= windowEnds) {
      s.Failure = Error("too slow: fewer than " + std::to_string(s.Limits.MinBytes) +
                        " bytes were sent or arrived in " + secondsText(s.Limits.Window));
      return;
    }
    if (untilHeaders ? s.X.HeadersDone : s.PendingAt < s.Pending.size() || s.TargetGot > 0)
      return;
    auto wakeAt = std::min({s.Deadline, windowEnds, now + 1000ms});
    if (s.X.HandshakeEnds && *s.X.HandshakeEnds > now)
      wakeAt = std::min(wakeAt, *s.X.HandshakeEnds);
    const auto wait = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    if (const CURLMcode mc =
            curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      s.Failure = Error(curl_multi_strerror(mc));
      return;
    }
  }
}

Result<std::size_t> CurlSession::readStream(StreamExchange& s, char* buf, std::size_t size) {
  if (size == 0)
    return std::size_t{0};
  for (;;) {
    if (s.PendingAt < s.Pending.size() && !(s.Failure && s.Stop.stop_requested())) {
      const std::string_view pending(s.Pending.data() + s.PendingAt,
                                     s.Pending.size() - s.PendingAt);
      if (!s.Inflater) {
        const std::size_t n = std::min(size, pending.size());
        std::memcpy(buf, pending.data(), n);
        s.PendingAt += n;
        s.HandedOut += n;
        return n;
      }
      // One byte beyond the limit's room tells that the body passes it.
      const std::uint64_t room = s.Limits.MaxBytes - std::min(s.HandedOut, s.Limits.MaxBytes);
      const std::size_t cap =
          room < size ? static_cast<std::size_t>(room) + 1 : size;  // room < size: no overflow
      auto step = s.Inflater->inflate(pending, buf, cap);
      if (!step) {
        s.Failure = step.error();
      } else {
        s.PendingAt += step->Consumed;
        if (step->Produced > room) {
          s.Failure =
              Error("the body passes the limit of " + std::to_string(s.Limits.MaxBytes) + " bytes");
        } else if (step->Produced > 0) {
          s.HandedOut += step->Produced;
          return step->Produced;
        }
      }
      if (s.Failure)
        return fail(Error::wrap("read answer body", *s.Failure));
      continue;  // all that waited was taken without a byte out: read on
    }
    if (s.Inflater && s.Inflater->failure() && !s.Failure)
      s.Failure = *s.Inflater->failure();
    if (s.Failure)
      return fail(Error::wrap("read answer body", *s.Failure));
    if (s.Done) {
      if (s.Inflater) {
        if (auto complete = s.Inflater->finish(); !complete) {
          s.Failure = complete.error();
          continue;
        }
      }
      return std::size_t{0};
    }
    if (s.Paused) {
      // The peer was held back while the reader caught up; the time it
      // waited does not count against it (what it sent before still counts).
      s.Paused = false;
      s.WindowStart += MonotonicClock::now() - s.PausedAt;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    if (s.Inflater || s.PendingAt < s.Pending.size()) {
      pumpStream(s, false);
      continue;
    }
    // Nothing waits: libcurl's pieces go straight into `buf`. Lent for this
    // pump alone (libcurl calls back only from within it).
    s.Target = buf;
    s.TargetRoom = size;
    s.TargetGot = 0;
    pumpStream(s, false);
    const std::size_t got = s.TargetGot;
    s.Target = nullptr;
    s.TargetRoom = 0;
    s.TargetGot = 0;
    if (got > 0 && !(s.Failure && s.Stop.stop_requested())) {
      s.HandedOut += got;
      return got;
    }
  }
}

void CurlSession::closeStream(StreamExchange& s) {
  CURL* e = easy_.get();
  if (s.Added) {
    // Removing a transfer that is still under way closes its connection.
    curl_multi_remove_handle(multi_.get(), e);
    s.Added = false;
  }
  if (!s.Lock.owns_lock())
    return;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
  forgetExchange();
  s.Lock.unlock();
}

}  // namespace zorvik::http
