#include "desktop/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "util/fs.h"

namespace drelva {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;

// What the holder wrote ("PID\nPORT\n", the port once it listens), as the parenthesis of the
// refusal; empty when there is nothing to show (the holder has written nothing yet).
std::string holder_of(int fd) {
  char buffer[64] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return "";
  std::string text(buffer, static_cast<std::size_t>(n));
  auto first = text.find('\n');
  if (first == std::string::npos || first == 0) return "";
  std::string pid = text.substr(0, first);
  auto second = text.find('\n', first + 1);
  std::string port = second == std::string::npos ? "" : text.substr(first + 1, second - first - 1);
  if (port.empty()) return fmt::format(" (pid {})", pid);
  return fmt::format(" (pid {}, http://127.0.0.1:{})", pid, port);
}

}  // namespace

fs::path instance_lock_path(const fs::path& data_dir) { return data_dir / "run" / "drelva.lock"; }

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::take(const fs::path& data_dir) {
  const fs::path path = instance_lock_path(data_dir);
  UniqueFd fd;
  bool holds_note = false;
  if (make_private_folder(path.parent_path())) {
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, kPrivateFile));
    holds_note = bool(fd);
  }
  // The channel's start says what is wrong with the run folder; the data folder is locked instead.
  if (!fd) fd.reset(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto unlocked = [](const fs::path& what, int error) {
    log::warn(log::kRoot, "couldn't lock {}: {}; a second Drelva on it would not be refused", what.string(),
              errno_text(error));
    return std::unique_ptr<InstanceLock>(new InstanceLock(UniqueFd(), false));
  };
  if (!fd) return unlocked(data_dir, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unlocked(path, errno);
    std::string holder = holds_note ? holder_of(fd.get()) : "";
    return std::unexpected(fmt::format("Drelva is already running for {}{}", data_dir.string(), holder));
  }
  // A killed holder's note goes first: a second start never shows its port as ours.
  if (holds_note) (void)::ftruncate(fd.get(), 0);
  std::unique_ptr<InstanceLock> lock(new InstanceLock(std::move(fd), holds_note));
  lock->write_note(fmt::format("{}\n", ::getpid()));
  return lock;
}

void InstanceLock::note_port(unsigned short port) { write_note(fmt::format("{}\n{}\n", ::getpid(), port)); }

// In place, never through a renamed sibling: the lock belongs to this file's inode. Each note
// starts with the one before it, so a reader meets one or the other.
void InstanceLock::write_note(const std::string& text) {
  if (!holds_note_) return;
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0)
    log::warn(log::kRoot, "couldn't note this process in the data folder's lock file: {}", errno_text());
}

}  // namespace drelva
