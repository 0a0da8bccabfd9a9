/*
 * Turns a path or "-" into a stream of bytes that the batch reader pulls chunk by chunk, and
 * reports long reads on a terminal. open() settles the handle, who closes it and, for a regular
 * file, its size. Each read() adds to a running count, from which showProgress() redraws a single
 * line in place. The destructor erases that line if one was drawn and closes only a handle that
 * open() opened itself.
 */
#include "tools/batch/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "tools/batch/display.h"

namespace zorvik::batchtool {
namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(250);

}  // namespace

Result<std::unique_ptr<FileInput>> FileInput::open(const std::string& path) {
  std::FILE* file = stdin;
  const bool owned = path != "-";
  if (owned) {
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
      return fail("open " + path + ": " + errnoText(errno));
  }
  // The reader has its own buffer: no second copy in the C library's.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::optional<std::uint64_t> size;
  struct stat st {};
  // A pipe or a terminal has no size to ask for; size then stays empty and the progress line shows
  // megabytes without a percentage.
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode))
    size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<FileInput>(
      new FileInput(file, owned, owned ? path : "standard input", size));
}

FileInput::FileInput(std::FILE* file, bool owned, std::string name,
                     std::optional<std::uint64_t> size)
    : file_(file),
      owned_(owned),
      name_(std::move(name)),
      size_(size),
      progress_(isatty(STDERR_FILENO) == 1) {}

FileInput::~FileInput() {
  if (shown_)
    std::fputs("\r\x1b[K", stderr);  // takes the progress line away
  if (owned_)
    std::fclose(file_);
}

Result<std::size_t> FileInput::read(char* buf, std::size_t size) {
  const std::size_t n = std::fread(buf, 1, size, file_);
  // Zero bytes mean the end of the input unless the stream's error flag is set, so the flag tells
  // the two apart.
  if (n == 0 && std::ferror(file_))
    return fail("read " + name_ + ": " + errnoText(errno));
  done_ += n;
  if (progress_)
    showProgress(n == 0);
  return n;
}

void FileInput::showProgress(bool last) {
  // A known size decides from the first chunk; without one, the line waits until more than
  // 10,000,000 bytes have been read.
  if (size_ ? *size_ <= kProgressFrom : done_ <= kProgressFrom)
    return;
  const auto now = std::chrono::steady_clock::now();
  // The call at the end of the input skips the wait, so the line finishes on the final count.
  if (!last && shown_ && now - lastShown_ < kProgressEvery)
    return;
  lastShown_ = now;
  shown_ = true;
  const std::uint64_t mb = done_ / 1'000'000;
  const std::string name = forDisplay(name_);
  if (size_ && *size_ > 0) {
    std::fprintf(stderr, "\r\x1b[Kzorvik-batch: reading %s: %3u%% (%llu of %llu MB)", name.c_str(),
                 static_cast<unsigned>(done_ * 100 / *size_), static_cast<unsigned long long>(mb),
                 static_cast<unsigned long long>(*size_ / 1'000'000));
  } else {
    std::fprintf(stderr, "\r\x1b[Kzorvik-batch: reading %s: %llu MB", name.c_str(),
                 static_cast<unsigned long long>(mb));
  }
  std::fflush(stderr);
}

}  // namespace zorvik::batchtool
