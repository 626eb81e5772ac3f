/*
 * Replaces files atomically, reads them with or without checks on what they are, and looks after
 * descriptors, private folders and folder marks. A FileReplacement goes through begin, any number
 * of writes, then commit. Its temporary path doubles as its state: once empty, further writes and
 * commits fail. replace_file runs these steps for data held whole, and atomic_write adds the
 * target's name and the error text. Failures come back as values, not exceptions, from the system
 * calls made here.
 */
#include "util/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "util/ids.h"

namespace drelva {

namespace {

constexpr const char* kTemporaryMark = ".tmp-";
constexpr std::size_t kShortRandom = 16;
constexpr long kUsualNameLimit = 255;

// "<name>.tmp-<random>" when that fits in the folder's name limit, else ".tmp-<random>": a
// target whose name is near the limit is still written.
std::string temporary_name(const fs::path& dir, const fs::path& target) {
  // The mark and 8 random characters add 13 bytes, so under a limit of 255 a target name of up to
  // 242 bytes keeps this form.
  std::string beside = target.filename().string() + kTemporaryMark + new_uuid().substr(0, 8);
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both on an error and when there is no limit.
  if (limit <= 0) limit = kUsualNameLimit;
  if (beside.size() <= static_cast<std::size_t>(limit)) return beside;
  return kTemporaryMark + random_alphanumeric(kShortRandom);
}

// Returns 0 or the errno of the failed write. A short write carries on with the rest, and a signal
// only repeats the call.
int write_everything(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

FileReplacement::FileReplacement(fs::path target, fs::path tmp, int fd)
    : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}

// The exchange leaves the source's path empty for certain, which a plain move does not promise;
// otherwise its destructor could unlink the file this object now owns.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::exchange(other.tmp_, fs::path())), fd_(std::move(other.fd_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // A replacement still pending here is dropped first, or its temporary would stay behind.
    abandon();
    target_ = std::move(other.target_);
    tmp_ = std::exchange(other.tmp_, fs::path());
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

// Can be called again without effect, and after a commit it removes nothing, since the path is
// empty by then.
void FileReplacement::abandon() noexcept {
  fd_.reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

std::expected<FileReplacement, int> FileReplacement::begin(const fs::path& target, unsigned mode,
                                                           std::optional<std::string> tmp_name) {
  fs::path dir = target.parent_path();
  // A bare file name has no parent path; its sibling belongs in the current folder.
  if (dir.empty()) dir = ".";
  // The temporary sits in the target's own folder because rename can't cross file systems.
  fs::path tmp = dir / (tmp_name ? *tmp_name : temporary_name(dir, target));
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  // From here on the object owns both descriptor and file, so an early return in a caller removes
  // them.
  FileReplacement file(target, std::move(tmp), fd);
  // umask may have widened nothing but can have narrowed; keep the requested mode exactly.
  ::fchmod(fd, mode);
  return file;
}

std::expected<void, int> FileReplacement::write(std::string_view data) {
  if (tmp_.empty()) return std::unexpected(EBADF);
  if (int error = write_everything(fd_.get(), data)) {
    // Giving up at once means a later commit fails with EBADF instead of putting a partly written
    // file in place.
    abandon();
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, int> FileReplacement::commit(const std::function<bool()>& still_wanted) {
  if (tmp_.empty()) return std::unexpected(EBADF);
  // Takes errno by value, before the close and unlink in abandon() can overwrite it.
  auto fail = [&](int error) {
    abandon();
    return std::unexpected(error);
  };
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // an empty or partial file.
  if (::fsync(fd_.get()) != 0) return fail(errno);
  if (!fd_.close()) return fail(errno);
  // The fsync can take long: whoever wanted the file may have gone meanwhile.
  if (still_wanted && !still_wanted()) return fail(ECANCELED);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(errno);
  // Marks the replacement as done, so the destructor leaves that name alone.
  tmp_.clear();
  fs::path dir = target_.parent_path();
  // The target is already replaced at this point, so a failed folder sync is not reported.
  sync_folder(dir.empty() ? fs::path(".") : dir);
  return {};
}

std::expected<void, int> replace_file(const fs::path& target, std::string_view data, unsigned mode,
                                      std::optional<std::string> tmp_name) {
  auto file = TRY(FileReplacement::begin(target, mode, std::move(tmp_name)));
  TRY(file.write(data));
  return file.commit();
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data,
                                              std::optional<std::string> tmp_name, unsigned mode) {
  auto replaced = replace_file(target, data, mode, std::move(tmp_name));
  if (!replaced) return std::unexpected(fmt::format("{}: {}", target.string(), errno_text(replaced.error())));
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("{}: read failed", path.string()));
  return ss.str();
}

namespace {

std::string kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "is a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
  return "is no regular file";
}

// Whole multiples read in MiB, the rest in bytes: 16777216 gives "16 MiB", 1000 gives "1000
// bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::expected<std::string, RegularFileError> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  using Kind = RegularFileError::Kind;
  auto unreadable = [](int error) {
    return std::unexpected(RegularFileError{Kind::Unreadable, "couldn't be read: " + errno_text(error)});
  };
  auto missing = [] { return std::unexpected(RegularFileError{Kind::Missing, "doesn't exist"}); };
  auto no_file = [](mode_t mode) { return std::unexpected(RegularFileError{Kind::NotAFile, kind_of_file(mode)}); };
  // Looked at before it is opened: a device is never opened (that alone may act, a tape's
  // rewind), and the open below only meets what was put there since.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? missing() : unreadable(errno);
  if (!S_ISREG(st.st_mode)) return no_file(st.st_mode);
  // O_NOCTTY keeps a terminal put there since the check from becoming the process's controlling
  // one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno == ENOENT ? missing() : unreadable(errno);
  // Checked again on the open descriptor: the path may have been swapped since stat, but the
  // descriptor can't change its file.
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return no_file(st.st_mode);
  const auto too_large = [&] {
    return std::unexpected(RegularFileError{Kind::TooLarge, "is larger than " + size_text(max_bytes)});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the size found, so the end is seen without growing: a file still growing is
  // refused as well, never held whole.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > max_bytes) return too_large();
      // The buffer doubles, starts at 4096 at least, and stops one byte past the cap. With a cap
      // of 10000, a file reported as empty goes through 1, 4096, 8192 and 10001 bytes; filling the
      // last one proves it too large.
      text.resize(std::min(max_bytes + 1, std::max<std::size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large();
  text.resize(got);
  return text;
}

std::string errno_text(int error) { return std::strerror(error); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() noexcept {
  if (fd_ < 0) return true;
  // The number is forgotten before the result is known. Closing it again after a failure could hit
  // a descriptor another thread has just been given.
  return ::close(std::exchange(fd_, -1)) == 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> send_all(int fd, std::string_view data) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, PrivateFolderError> make_private_folder(const fs::path& dir) {
  using Kind = PrivateFolderError::Kind;
  constexpr mode_t kPrivate = 0700;
  // Creating comes first, without asking whether the folder exists; whatever was already there has
  // to pass the checks below.
  if (::mkdir(dir.c_str(), kPrivate) != 0 && errno != EEXIST)
    return std::unexpected(PrivateFolderError{Kind::Create, errno_text()});
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(PrivateFolderError{Kind::Inspect, errno_text()});
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::unexpected(PrivateFolderError{Kind::NotAFolder, {}});
  // Comes before the chmod, which for root would succeed on another user's folder.
  if (st.st_uid != ::geteuid()) return std::unexpected(PrivateFolderError{Kind::OtherUser, {}});
  // The mask includes the setuid, setgid and sticky bits, so 01700 is reset as well as 0755.
  if ((st.st_mode & 07777) != kPrivate && ::chmod(dir.c_str(), kPrivate) != 0)
    return std::unexpected(PrivateFolderError{Kind::Restrict, errno_text()});
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

#ifdef F_OFD_SETLK
bool mark_folder_in_use(int folder_fd) {
  // Zeroed start and length cover the whole range, and open-file-description locks require l_pid
  // to be zero.
  struct flock mark {};
  // Read locks don't conflict, so several processes can mark the same folder at once.
  mark.l_type = F_RDLCK;  // a folder opens for reading only
  mark.l_whence = SEEK_SET;
  return ::fcntl(folder_fd, F_OFD_SETLK, &mark) == 0;
}

void unmark_folder_in_use(int folder_fd) {
  struct flock mark {};
  mark.l_type = F_UNLCK;
  mark.l_whence = SEEK_SET;
  (void)::fcntl(folder_fd, F_OFD_SETLK, &mark);
}

bool folder_marked_in_use(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks whether a write lock could be taken; takes nothing.
  struct flock probe {};
  // A write lock conflicts with a mark, where a read lock would not. The kernel sets the type to
  // F_UNLCK when nothing stands in the way, so any other type means a mark is held.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // A query that fails counts as unmarked, like a folder that can't be opened.
  bool marked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return marked;
}
#else
bool mark_folder_in_use(int) { return false; }
void unmark_folder_in_use(int) {}
bool folder_marked_in_use(const fs::path&) { return false; }
#endif

}  // namespace drelva
