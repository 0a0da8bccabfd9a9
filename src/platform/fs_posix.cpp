// POSIX side of fs.h.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "platform/unique_handle.h"

namespace zorvik::platform {
namespace {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += errnoText(err);
  return Error(std::move(message));
}

// A path as a C string, or nullopt when it holds a NUL byte (which the system
// would silently cut the path at).
std::optional<std::string> cPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(path);
}

// Removes a temporary file on destruction unless keep() was called.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_)
      ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Owns an open directory stream; closes it on destruction.
class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr)
      ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The target of the symbolic link at `path`, or "" when it cannot be read.
std::string linkTarget(const char* path) {
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Length of `path` without trailing separators (but never less than 1).
std::size_t trimmedLength(std::string_view path) {
  std::size_t i = path.size();
  while (i > 1 && path[i - 1] == '/')
    --i;
  return i;
}

}  // namespace

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

Result<std::string> homeDir() {
  if (auto home = getEnv("HOME"); home && !home->empty())
    return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0)
    size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return fail("home directory unknown: $HOME is not set and the user has no password entry");
}

Result<void> mkdirAll(std::string_view path, unsigned mode) {
  const auto c = cPath(path);
  if (!c)
    return fail(osError("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(c->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return fail(osError("mkdir", path, ENOTDIR));
  }
  // Create the parent first: skip trailing separators, then the last element.
  std::size_t end = trimmedLength(path);
  while (end > 0 && path[end - 1] != '/')
    --end;
  if (end > 1) {
    if (auto parent = mkdirAll(path.substr(0, end - 1), mode); !parent)
      return parent;
  }
  if (::mkdir(c->c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::lstat(c->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Result<std::string> readFile(std::string_view path) {
  const auto c = cPath(path);
  if (!c)
    return fail(osError("open", path, EINVAL));
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only a regular
  // file is read (on which the flag changes nothing): a FIFO or a device could
  // hold the caller forever or hand it bytes without end.
  UniqueFd fd(::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(osError("stat", path, errno));
  if (S_ISDIR(st.st_mode))
    return fail(osError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return fail(Error("read " + std::string(path) + ": not a regular file"));
  std::string content;
  // Reserve the whole size up front so that the content is not copied around
  // while it grows (it may be a secret).
  if (st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    return fail(osError("read", path, errno));
  }
  return content;
}

FileHead readFileHead(std::string_view path, std::span<char> buffer) {
  using FoundKind = FileHead::FoundKind;
  FileHead head;
  const auto failed = [&](FoundKind found, Error error) {
    head.Found = found;
    head.Error = std::move(error);
    return head;
  };
  const auto c = cPath(path);
  if (!c)
    return failed(FoundKind::Unreadable, osError("open", path, EINVAL));
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY: a
  // terminal at the path must not become ours.
  UniqueFd fd(::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      // Nothing to open, but a link may stand there: one to nothing is an
      // entry that cannot be read now (a volume not mounted yet), not a free
      // place.
      struct stat st {};
      if (::lstat(c->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return failed(FoundKind::Unreadable,
                      Error("open " + std::string(path) + ": a symbolic link to " +
                            linkTarget(c->c_str()) + ", which does not exist"));
      }
      return failed(FoundKind::Nothing, osError("open", path, err));
    }
    if (err == ENXIO)  // a socket
      return failed(FoundKind::NotAFile,
                    Error("read " + std::string(path) + ": not a regular file"));
    return failed(FoundKind::Unreadable, osError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return failed(FoundKind::Unreadable, osError("stat", path, errno));
  if (S_ISDIR(st.st_mode))
    return failed(FoundKind::NotAFile, osError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode))
    return failed(FoundKind::NotAFile, Error("read " + std::string(path) + ": not a regular file"));
  std::size_t length = 0;
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (n > 0) {
      length += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    return failed(FoundKind::Unreadable, osError("read", path, errno));
  }
  head.Found = FoundKind::File;
  head.Length = length;
  head.Size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  head.Mode = static_cast<unsigned>(st.st_mode & 07777);
  return head;
}

Result<bool> renameNoReplace(std::string_view from, std::string_view to) {
  const auto a = cPath(from);
  const auto b = cPath(to);
  const auto renameError = [&](int err) {
    return Error("rename " + std::string(from) + " " + std::string(to) + ": " + errnoText(err));
  };
  if (!a || !b)
    return fail(renameError(EINVAL));
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, a->c_str(), AT_FDCWD, b->c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST)
    return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail(renameError(errno));
    // A file system without the flag: look first. Only a name made in the same
    // instant by someone else could slip in between.
#endif
  struct stat st {};
  if (::lstat(b->c_str(), &st) == 0)
    return false;
  if (::rename(a->c_str(), b->c_str()) != 0)
    return fail(renameError(errno));
  return true;
}

std::size_t removeStaleTempFiles(std::string_view dir, std::string_view name) {
  const auto c = cPath(dir);
  if (!c)
    return 0;
  Dir d(::opendir(c->c_str()));
  if (d.get() == nullptr)
    return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (!isTempNameOf(e->d_name, name))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && ::unlinkat(::dirfd(d.get()), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

Result<void> writeFileAtomic(std::string_view path, std::string_view bytes, unsigned mode) {
  const auto given = cPath(path);
  if (!given)
    return fail(osError("write", path, EINVAL));
  // Every error names `path` and the cause, never the temporary file's random
  // name, so that the same fault gives the same text each time.
  const auto failed = [&](int err) { return fail(osError("write", path, err)); };

  // A symbolic link is written through: the file it leads to is replaced,
  // and the link stays. One that leads nowhere is refused, never replaced by
  // a file of our own (its target may be a volume not mounted yet).
  std::string target = *given;
  struct stat st {};
  if (::lstat(given->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(given->c_str(), resolved) == nullptr) {
      const int err = errno;
      if (err == ENOENT)
        return fail(Error("write " + *given + ": a symbolic link to " + linkTarget(given->c_str()) +
                          ", which does not exist"));
      return failed(err);
    }
    struct stat to {};
    if (::stat(resolved, &to) == 0 && !S_ISREG(to.st_mode))
      return fail(Error("write " + *given + ": a symbolic link to " + linkTarget(given->c_str()) +
                        ", which is not a regular file"));
    target = resolved;
  }
  const std::string prefix = tempNamePrefix(target, [](char c) { return c == '/'; });

  std::optional<TempFile> temp;
  int fdNumber = -1;
  for (int attempt = 0; attempt < 16 && fdNumber < 0; ++attempt) {
    std::string name = prefix + randomSuffix();
    // Owner-only from the first moment: the content may be a secret.
    fdNumber = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fdNumber >= 0) {
      temp.emplace(std::move(name));
    } else if (errno != EEXIST) {
      return failed(errno);
    }
  }
  if (!temp)
    return failed(EEXIST);
  UniqueFd fd(fdNumber);

  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return failed(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return failed(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0)
    return failed(errno);
  if (const int err = fd.close(); err != 0)
    return failed(err);
  if (::rename(temp->path().c_str(), target.c_str()) != 0)
    return failed(errno);
  temp->keep();

  // Make the rename itself durable. Best effort: the file is in place either
  // way, and some file systems refuse to sync a directory.
  const std::string dir = parentDir(target);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid())
    (void)::fsync(dirFd.get());
  return {};
}

}  // namespace zorvik::platform
