/*
 * Turns one environment variable into an optional listen address at start-up, then hands that
 * address and the shared node state to a server on a thread that nothing joins.
 */
#include "zorvd-validator/status_page.h"

#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/process.h"
#include "statuspage/server.h"
#include "zorvd-validator/status.h"

namespace zorvik::cmd {

Result<PageSettings> pageSettings() {
  PageSettings settings;
  if (auto addr = platform::getEnv("ZORVIK_STATUS_ADDR"); addr && !addr->empty()) {
    auto parsed = statuspage::parseListenAddress(*addr);
    if (!parsed)
      return fail(Error::wrap("ZORVIK_STATUS_ADDR", parsed.error()));
    settings.StatusAddress = std::move(*parsed);
  }
  return settings;
}

PageSettings pageSettingsOrExit() {
  auto settings = pageSettings();
  if (!settings)
    platform::logFatal("config: " + settings.error().message());
  // Reached only with a value, since logFatal does not return.
  return std::move(*settings);
}

void startStatusPage(const PageSettings& settings, std::shared_ptr<statuspage::History> state,
                     std::stop_token stop) {
  if (!settings.StatusAddress)
    return;
  statuspage::Sources sources;
  // A bare pointer that owns nothing: the thread's lambda below keeps its own copy of `state`, so
  // the history outlives the run of the server that reads it.
  sources.History = state.get();
  sources.StatusJSON = [state] { return state->read(statusJSON); };
  sources.Version = [state] { return state->version(); };
  auto server = std::make_shared<statuspage::Server>(*settings.StatusAddress, std::move(sources));
  std::thread([server, state, stop] { server->run(stop); }).detach();
}

}  // namespace zorvik::cmd
