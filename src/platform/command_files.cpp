#include "platform/command_files.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/utf8.h"

namespace drelva::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kSavedFileMode = 0600;
constexpr const char* kNotRegularToRead = "not a regular file";
constexpr const char* kNotRegularToWrite = "it isn't a regular file, and --out writes only regular files";
constexpr std::size_t kReadStep = std::size_t{1} << 20;

std::unexpected<std::string> unreadable(const fs::path& path, std::string_view why) {
  return std::unexpected(fmt::format("Couldn't read {}: {}", path.string(), why));
}

std::unexpected<std::string> unwritable(const fs::path& path, std::string_view why) {
  return std::unexpected(fmt::format("Couldn't write {}: {}", path.string(), why));
}

// Opened only once the path is known to be a regular file, so opening it has no side effect
// (a tape rewinding, a FIFO waiting for a writer); checked again on the descriptor in case the
// path changed in between.
std::expected<UniqueFd, std::string> open_picked_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(path, errno_text());
  if (!S_ISREG(st.st_mode)) return unreadable(path, kNotRegularToRead);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unreadable(path, errno_text());
  if (::fstat(fd.get(), &st) != 0) return unreadable(path, errno_text());
  if (!S_ISREG(st.st_mode)) return unreadable(path, kNotRegularToRead);
  return fd;
}

}  // namespace

std::expected<void, std::string> check_picked_file(const fs::path& path) {
  auto fd = open_picked_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

std::expected<std::string, std::string> read_picked_file(const fs::path& path) {
  auto fd = open_picked_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  try {
    struct stat st {};
    std::size_t expected_size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // One read past the size it had, to see the end (or that it grew).
    std::string text(expected_size + 1, '\0');
    std::size_t used = 0;
    while (true) {
      if (used == text.size()) text.resize(text.size() + kReadStep);
      ssize_t n = ::read(fd->get(), text.data() + used, text.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unreadable(path, errno_text());
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    if (is_valid_utf8(text)) return text;
    return utf8_lossy(text);
  } catch (const std::bad_alloc&) {
    return unreadable(path, "it doesn't fit in memory");
  }
}

std::expected<fs::path, std::string> saved_file_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there yet: the write makes it (and says so if the folder is missing).
    if (errno == ENOENT) return path;
    return unwritable(path, errno_text());
  }
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) return unwritable(path, kNotRegularToWrite);
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return unwritable(path, errno_text());
  if (!S_ISREG(target.st_mode)) return unwritable(path, kNotRegularToWrite);
  // The rename replaces the file the link names; the link stays.
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return unwritable(path, ec.message());
  return resolved;
}

std::expected<void, std::string> write_saved_file(const fs::path& path, std::string_view data) {
  auto target = saved_file_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto written = atomic_write(*target, data, std::nullopt, kSavedFileMode); !written)
    return std::unexpected("Couldn't write " + written.error());
  return {};
}

}  // namespace drelva::platform
