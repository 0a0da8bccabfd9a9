// The batch file as a stream of bytes: a named file or standard input, read
// in the reader's chunks with no buffering of its own, with a progress line on
// standard error for long reads when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/byte_source.h"
#include "base/error.h"
#include "workload/batch_file.h"

namespace zorvik::batchtool {

class FileInput : public ByteSource {
 public:
  // Files above this size get a progress line (when standard error is a
  // terminal); so does standard input, once this much has been read.
  static constexpr std::uint64_t kProgressFrom = 10'000'000;

  // Opens `path`, or takes standard input for "-". Fails with
  // "open <path>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<FileInput>> open(const std::string& path);

  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  ~FileInput() override;

  // Fails with "read <name>: <reason>".
  [[nodiscard]] Result<std::size_t> read(char* buf, std::size_t size) override;

  // The name for messages: the path, or "standard input".
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  FileInput(std::FILE* file, bool owned, std::string name, std::optional<std::uint64_t> size);
  void showProgress(bool last);

  std::FILE* file_;
  bool owned_;  // false for standard input, which stays open
  std::string name_;
  std::optional<std::uint64_t> size_;  // known for regular files
  std::uint64_t done_ = 0;
  bool progress_ = false;  // standard error is a terminal
  bool shown_ = false;     // a progress line stands on the terminal
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace zorvik::batchtool
