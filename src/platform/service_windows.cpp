// Windows side of entry.h's service mode: the service's main routine, its
// control handler, its status reports and its log file.
#include "platform/service_windows.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/entry.h"
#include "platform/process.h"
#include "platform/signal_windows.h"

namespace zorvik::platform {
namespace detail {
namespace {

constexpr std::uint64_t kLogLimit = 10ull * 1024 * 1024;
constexpr int kLogKeep = 3;
// Lines logged before the log file is known are held up to this size; a
// start-up that logs more than this has lost its way, and the rest is dropped.
constexpr std::size_t kHeldLimit = 256 * 1024;
// Registration may take the HTTP client's whole time limit (60 s).
constexpr DWORD kStartWaitHint = 90'000;
constexpr DWORD kStopWaitHint = 10'000;

std::atomic<bool> asService{false};
std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};

struct ServiceLog {
  std::mutex Mu;
  // State below is protected by Mu.
  std::optional<RotatingLogFile> File;
  std::string Held;
};

ServiceLog& serviceLog() {
  static ServiceLog* log = new ServiceLog();  // never destroyed: tasks may log during exit
  return *log;
}

std::mutex statusMu;
DWORD checkPoint = 0;  // protected by statusMu

void report(DWORD state, DWORD win32 = NO_ERROR, DWORD specific = 0, DWORD waitHint = 0) {
  const SERVICE_STATUS_HANDLE handle = statusHandle.load();
  if (handle == nullptr)
    return;
  std::lock_guard lock(statusMu);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING
                             ? 0
                             : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  s.dwWin32ExitCode = win32;
  s.dwServiceSpecificExitCode = specific;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.dwCheckPoint = pending ? ++checkPoint : 0;
  s.dwWaitHint = waitHint;
  ::SetServiceStatus(handle, &s);
}

void writeLogLine(std::string_view line) {
  serviceLogWrite(line);
}

// waitForSignal has begun its wait: the start-up is over.
void reportRunning() {
  report(SERVICE_RUNNING);
}

// Lines that never found their log file (the configuration failed before the
// state directory was known) go to the Application event log instead.
void reportHeldLines(const std::string& held) {
  const auto wide = win::widen(held);
  const auto source = ::RegisterEventSourceW(nullptr, L"zorvd-validator");
  if (source == nullptr)
    return;
  const std::wstring text = wide ? *wide : L"(log lines not valid UTF-8)";
  const wchar_t* strings[] = {text.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

void serviceExit(int status) {
  {
    ServiceLog& log = serviceLog();
    std::lock_guard lock(log.Mu);
    if (!log.File && !log.Held.empty() && status != 0)
      reportHeldLines(log.Held);
  }
  const StopCodes codes = stopCodes(status);
  report(SERVICE_STOPPED, codes.Win32, codes.ServiceSpecific);
}

ProgramMain serviceProgram = nullptr;
std::vector<std::string> serviceArgs;

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // SERVICE_WIN32_OWN_PROCESS: the name is ignored.
  statusHandle.store(::RegisterServiceCtrlHandlerExW(L"", serviceControlHandler, nullptr));
  if (statusHandle.load() == nullptr)
    return;
  asService.store(true);
  setServiceWait(serviceConsoleHandler, reportRunning);
  setLogWriter(writeLogLine);
  setExitHook(serviceExit);
  report(SERVICE_START_PENDING, NO_ERROR, 0, kStartWaitHint);

  // The service's command line, then the start request's arguments (argv[0]
  // is the service's name).
  std::vector<std::string> args = serviceArgs;
  for (DWORD i = 1; i < argc; ++i)
    args.push_back(win::narrow(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& a : args)
    pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  exitNow(serviceProgram(static_cast<int>(args.size()), pointers.data()));
}

}  // namespace

bool runningAsService() {
  return asService.load();
}

void serviceLogWrite(std::string_view text) {
  ServiceLog& log = serviceLog();
  std::lock_guard lock(log.Mu);
  if (log.File) {
    log.File->write(text);
  } else if (log.Held.size() + text.size() <= kHeldLimit) {
    log.Held += text;
  }
}

DWORD WINAPI serviceControlHandler(DWORD control, DWORD /*eventType*/, void* /*eventData*/,
                                   void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, NO_ERROR, 0, kStopWaitHint);
      if (!raiseServiceStop())
        exitNow(0);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

BOOL WINAPI serviceConsoleHandler(DWORD event) {
  return event == CTRL_LOGOFF_EVENT ? TRUE : FALSE;
}

StopCodes stopCodes(int status) {
  if (status == 0)
    return {NO_ERROR, 0};
  return {ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(status)};
}

RotatingLogFile::RotatingLogFile(std::wstring path, std::uint64_t limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {}

bool RotatingLogFile::open() {
  if (file_.valid())
    return true;
  // Readers may follow the file, and a reader or an administrator may rename
  // or delete it while it is open.
  file_.reset(::CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_.valid())
    return false;
  LARGE_INTEGER size{};
  size_ = ::GetFileSizeEx(file_.get(), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  return true;
}

void RotatingLogFile::rotate() {
  file_.reset();
  const auto numbered = [this](int n) { return path_ + L"." + std::to_wstring(n); };
  ::DeleteFileW(numbered(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n)
    ::MoveFileExW(numbered(n).c_str(), numbered(n + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
  ::MoveFileExW(path_.c_str(), numbered(1).c_str(), MOVEFILE_REPLACE_EXISTING);
  size_ = 0;
}

void RotatingLogFile::write(std::string_view bytes) {
  if (!open())
    return;
  if (size_ > 0 && size_ + bytes.size() > limit_) {
    rotate();
    if (!open())
      return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
      file_.reset();
      return;
    }
    size_ += written;
    bytes.remove_prefix(written);
  }
}

bool runAsService(ProgramMain program, std::vector<std::string> args, DWORD& error) {
  serviceProgram = program;
  serviceArgs = std::move(args);
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<LPWSTR>(L""), serviceMain},
      {nullptr, nullptr},
  };
  if (::StartServiceCtrlDispatcherW(table))
    return true;
  error = ::GetLastError();
  return false;
}

}  // namespace detail

void setServiceLogFile(std::string_view path) {
  if (!detail::runningAsService())
    return;
  const auto wide = win::widen(path);
  if (!wide)
    return;
  detail::ServiceLog& log = detail::serviceLog();
  std::lock_guard lock(log.Mu);
  log.File.emplace(*wide, detail::kLogLimit, detail::kLogKeep);
  if (!log.Held.empty()) {
    log.File->write(log.Held);
    log.Held.clear();
  }
}

}  // namespace zorvik::platform
