// The session's streamed exchange (HttpClient::postStreaming): one POST
// whose answer body is handed to the reader as it arrives, without
// redirects, bounded by its own limits instead of the client's time limit.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dispatcher/curl_exchange.h"
#include "dispatcher/url.h"

namespace zorvik::dispatcher {
namespace {

using namespace std::chrono_literals;

// Whole seconds read as seconds and anything else as milliseconds, so no fraction is lost: 30000
// ms gives "30 s", 1500 ms gives "1500 ms".
std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// Called by libcurl from inside curl_multi_perform or curl_easy_pause, on the thread that is
// pumping. Returning len accepts the piece; a smaller count ends the transfer. The hold is checked
// before the piece is added, so the unread bytes can pass kStreamHold by up to one piece.
std::size_t CurlSession::onStreamBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<StreamExchange*>(user);
  const std::size_t len = size * n;
  if (s->pending.size() - s->pendingAt >= StreamExchange::kStreamHold) {
    // libcurl keeps this piece and hands it over again once unpaused.
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Written as a subtraction so that it cannot overflow; received never passes maxBytes, so it
  // cannot wrap either. With maxBytes 100 and 90 received, a piece of 10 still fits and one of 11
  // fails.
  if (s->limits.maxBytes - s->received < len) {
    s->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  // The consumed front is dropped only once the reader has taken everything; until then new bytes
  // go behind the unread ones.
  if (s->pendingAt == s->pending.size()) {
    s->pending.clear();
    s->pendingAt = 0;
  }
  try {
    s->pending.append(data, len);
  } catch (...) {
    return 0;  // out of memory: libcurl ends the transfer with a write error
  }
  s->received += len;
  s->windowBytes += len;
  // Reaching minBytes starts a new window at once, and any excess is not carried over. With
  // minBytes at 65536, four pieces of 16384 bytes restart it.
  if (s->windowBytes >= s->limits.minBytes) {
    s->windowStart = MonotonicClock::now();
    s->windowBytes = 0;
  }
  return len;
}

// Returns with the transfer still under way and the session's mutex held by the stream;
// closeStream gives both back. Failures before the lock is moved release it through the local
// variable.
Result<std::unique_ptr<CurlSession::StreamExchange>> CurlSession::openStream(
    std::stop_token stop, const std::string& url, std::string body, std::string_view token,
    const StreamLimits& limits) {
  std::unique_lock lock(mu_);
  if (!easy_ || !multi_)
    return fail(transportError(url, "cannot set up the HTTP library (out of memory?)"));
  if (!validHeaderValue(token)) {
    return fail(
        transportError(url, "the worker token contains a control character and cannot be sent"));
  }
  auto target = parseTarget(url);
  if (!target)
    return fail(target.error());
  if (stop.stop_requested())
    return fail(canceled(url));

  // On the heap because libcurl's callbacks keep its address. It also owns the header list and the
  // request body, which the transfer needs after this function has returned.
  auto s = std::make_unique<StreamExchange>();
  s->lock = std::move(lock);
  s->url = url;
  s->requestBody = std::move(body);
  s->stop = stop;
  s->limits = limits;
  const auto start = MonotonicClock::now();
  s->deadline = addSaturating(start, limits.total);
  s->windowStart = start;

  // libcurl's own "Accept: */*" and "Expect: 100-continue" are not ours to
  // send. No redirect is followed, so the token only goes to this host.
  bool ok = appendHeader(s->headers, "Accept:") && appendHeader(s->headers, "Expect:") &&
            appendHeader(s->headers, "Content-Type: application/json");
  if (!token.empty())
    ok = ok && appendHeader(s->headers, "Authorization: Bearer " + std::string(token));
  if (!ok)
    return fail(transportError(url, "out of memory"));

  CURL* e = easy_.get();
  s->x.easy = e;
  prepare(url, *target, s->headers.get(), s->requestBody, limits.total, s->x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onStreamBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  // From here on the handle's options point into the stream, so each failure path has to go
  // through closeStream before the stream is destroyed.
  if (const CURLMcode added = curl_multi_add_handle(multi_.get(), e); added != CURLM_OK) {
    closeStream(*s);
    return fail(transportError(url, curl_multi_strerror(added)));
  }
  s->added = true;

  pumpStream(*s, true);
  // A failure that comes after the header block does not fail the opening: it stays in the stream,
  // and readStream reports it.
  if (!s->x.headersDone) {
    std::optional<Error> why;
    // The specific causes come first, because a transfer ended for one of them also leaves a
    // general libcurl error in failure.
    if (s->x.refusal) {
      why = transportError(url, *s->x.refusal);
    } else if (s->x.handshakeTooSlow) {
      why = transportError(url,
                           "TLS handshake timeout: the server did not complete the "
                           "handshake within " +
                               std::to_string(kHandshakeLimit.count()) + " seconds");
    } else if (s->stop.stop_requested()) {
      why = canceled(url);
    } else {
      why = transportError(url, s->failure ? s->failure->message() : "no answer");
    }
    closeStream(*s);
    return fail(std::move(*why));
  }
  curl_off_t length = -1;
  // libcurl gives -1 when no length was announced, and announced then stays empty. An excessive
  // length is stored as the failure, so the caller can still look at the status.
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    s->announced = static_cast<std::uint64_t>(length);
    if (*s->announced > limits.maxBytes && !s->failure) {
      s->failure = Error("the answer announces " + std::to_string(length) +
                         " bytes, more than the limit of " + std::to_string(limits.maxBytes));
    }
  }
  return s;
}

// Drives the transfer until the header block is complete (untilHeaders) or unread body bytes are
// there, or until it ends or fails. Failure and done are final: once either is set, later calls
// return at once.
void CurlSession::pumpStream(StreamExchange& s, bool untilHeaders) {
  CURL* e = easy_.get();
  CURLM* m = multi_.get();
  // Wakes the poll below from whichever thread raises the token.
  std::stop_callback wake(s.stop, [m] { curl_multi_wakeup(m); });
  for (;;) {
    if (s.failure || s.done)
      return;
    if (s.stop.stop_requested()) {
      s.failure = canceledError();
      return;
    }
    if (untilHeaders ? s.x.headersDone : s.pendingAt < s.pending.size())
      return;
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      s.failure = Error(curl_multi_strerror(mc));
      return;
    }
    // No running transfer means this one has ended, well or badly; its result is only available
    // from the message queue.
    if (running == 0) {
      s.done = true;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e && msg->data.result != CURLE_OK) {
          const CURLcode code = msg->data.result;
          s.failure = Error(errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                                    : std::string(curl_easy_strerror(code)));
        }
      }
      // Replaces libcurl's general write error, which is all it can report when onStreamBody
      // returns 0.
      if (s.tooLarge) {
        s.failure =
            Error("the body passes the limit of " + std::to_string(s.limits.maxBytes) + " bytes");
      }
      return;
    }
    // Checked again because the callbacks ran inside curl_multi_perform. It comes before the
    // limits, so bytes that have just arrived are handed over even if a limit has run out
    // meanwhile.
    if (untilHeaders ? s.x.headersDone : s.pendingAt < s.pending.size())
      return;
    const auto now = MonotonicClock::now();
    if (now >= s.deadline) {
      s.failure =
          Error("the transfer took longer than its limit of " + secondsText(s.limits.total));
      return;
    }
    const auto windowEnds = addSaturating(s.windowStart, s.limits.window);
    if (now >= windowEnds) {
      s.failure = Error("too slow: fewer than " + std::to_string(s.limits.minBytes) +
                        " bytes arrived in " + secondsText(s.limits.window));
      return;
    }
    // Sleeps until the nearest limit but at most one second, so that libcurl is driven regularly
    // even on a silent connection.
    auto wakeAt = std::min({s.deadline, windowEnds, now + 1000ms});
    if (s.x.handshakeEnds && *s.x.handshakeEnds > now)
      wakeAt = std::min(wakeAt, *s.x.handshakeEnds);
    // Rounded up and at least 1 ms: with 0.4 ms left, a wait cut to 0 would make the loop spin
    // until the limit passes.
    const auto wait = std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    if (const CURLMcode mc =
            curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      s.failure = Error(curl_multi_strerror(mc));
      return;
    }
  }
}

Result<std::size_t> CurlSession::readStream(StreamExchange& s, char* buf, std::size_t size) {
  // The network is driven only when the buffer is empty, so a slow reader leaves the transfer
  // where it is.
  if (s.pendingAt == s.pending.size() && !s.failure) {
    if (s.paused) {
      // The peer was held back while the reader caught up; the time it
      // waited does not count against it.
      s.paused = false;
      s.windowStart = MonotonicClock::now();
      s.windowBytes = 0;
      // May call onStreamBody before it returns, with the piece held back. The flag and the window
      // are therefore reset first; resetting them afterwards would wipe out what that call
      // recorded.
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    pumpStream(s, false);
  }
  // Bytes that arrived before the transfer broke off are handed out ahead of its error. After a
  // failure with the stop token raised, they are withheld and the error comes at once.
  if (s.pendingAt < s.pending.size() && !(s.failure && s.stop.stop_requested())) {
    const std::size_t n = std::min(size, s.pending.size() - s.pendingAt);
    std::memcpy(buf, s.pending.data() + s.pendingAt, n);
    s.pendingAt += n;
    s.handedOut += n;
    return n;
  }
  // The failure is copied, not cleared, so later reads fail the same way.
  if (s.failure)
    return fail(Error::wrap("read answer body", *s.failure));
  return std::size_t{0};
}

// Can be called at any stage and more than once: added and the lock's ownership show what is left
// to undo.
void CurlSession::closeStream(StreamExchange& s) {
  CURL* e = easy_.get();
  if (s.added) {
    // Removing a transfer that is still under way closes its connection.
    curl_multi_remove_handle(multi_.get(), e);
    s.added = false;
  }
  if (!s.lock.owns_lock())
    return;
  // The easy handle outlives the stream and serves the next call, so the pointers into the stream
  // are cleared and the usual body callback is put back. This must happen before the unlock, after
  // which another thread may use the handle.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  s.lock.unlock();
}

}  // namespace zorvik::dispatcher
