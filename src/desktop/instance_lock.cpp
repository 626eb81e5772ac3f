#include "desktop/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "util/fs.h"

namespace drelva {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;

// What the holder wrote ("PID\nPORT\n", the port once it listens), as the parenthesis of the
// refusal; empty when there is nothing to show (no note, or nothing written yet).
std::string holder_of(int fd) {
  if (fd < 0) return "";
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

// Whether another process holds the exclusive lock on `fd`; false when this one now holds it.
// The errno of a lock that could not be tried is in `error`.
bool held_elsewhere(int fd, int& error) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    error = errno;
    return false;
  }
  error = 0;
  return false;
}

std::string refusal(const fs::path& data_dir, const std::string& holder) {
  return fmt::format("Drelva is already running for {}{}", data_dir.string(), holder);
}

void warn_unlocked(const fs::path& what, int error) {
  log::warn(log::kRoot, "couldn't lock {}: {}; a second Drelva on it would not be refused", what.string(),
            errno_text(error));
}

}  // namespace

fs::path instance_lock_path(const fs::path& data_dir) { return data_dir / "run" / "drelva.lock"; }

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::take(const fs::path& data_dir) {
  const fs::path path = instance_lock_path(data_dir);
  UniqueFd folder(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int error = 0;
  if (!folder) {
    warn_unlocked(data_dir, errno);
  } else if (held_elsewhere(folder.get(), error)) {
    // Read, never made: the refused start leaves the folder as it found it. Only from a run
    // folder of ours: a linked one may hold anyone's note.
    struct stat run {};
    UniqueFd note;
    if (::lstat(path.parent_path().c_str(), &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == ::geteuid())
      note.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    return std::unexpected(refusal(data_dir, holder_of(note.get())));
  } else if (error != 0) {
    warn_unlocked(data_dir, error);
  }

  // The channel's start says what is wrong with a run folder that can't be made private.
  UniqueFd note;
  if (make_private_folder(path.parent_path()))
    note.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, kPrivateFile));
  if (note) {
    // An earlier install left it 0644; O_CREAT's mode counts only for a new file.
    struct stat st {};
    if (::fstat(note.get(), &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(note.get(), kPrivateFile) != 0)
      log::warn(log::kRoot, "couldn't make {} private: {}", path.string(), errno_text());
    if (held_elsewhere(note.get(), error)) return std::unexpected(refusal(data_dir, holder_of(note.get())));
    if (error != 0 && !folder) warn_unlocked(path, error);
    // A killed holder's note goes first: a second start never shows its port as ours.
    (void)::ftruncate(note.get(), 0);
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock(std::move(folder), std::move(note)));
  lock->write_note(fmt::format("{}\n", ::getpid()));
  return lock;
}

void InstanceLock::mark_in_use() {
  if (folder_ && !mark_folder_in_use(folder_.get()))
    log::warn(log::kRoot, "couldn't mark the data folder as in use: {}", errno_text());
}

void InstanceLock::unmark_in_use() {
  if (folder_) unmark_folder_in_use(folder_.get());
}

void InstanceLock::note_port(unsigned short port) { write_note(fmt::format("{}\n{}\n", ::getpid(), port)); }

// In place, never through a renamed sibling: an earlier build's lock belongs to this file's
// inode. Each note starts with the one before it, so a reader meets one or the other.
void InstanceLock::write_note(const std::string& text) {
  if (!note_) return;
  if (::pwrite(note_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(note_.get(), static_cast<off_t>(text.size())) != 0)
    log::warn(log::kRoot, "couldn't note this process in the data folder's lock file: {}", errno_text());
}

}  // namespace drelva
