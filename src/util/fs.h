#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <cerrno>

namespace drelva {

namespace fs = std::filesystem;

// Writes `data` to a temporary sibling, fsyncs it and renames it over `target`, then fsyncs the
// folder; the errno of the step that failed (the temporary is removed). `tmp_name` names the
// sibling (default "<name>.tmp-<random>", or ".tmp-<random>" where that would pass the
// folder's name limit); `mode` is the file mode the temporary is created with (it keeps it
// after the rename).
std::expected<void, int> replace_file(const fs::path& target, std::string_view data, unsigned mode = 0644,
                                      std::optional<std::string> tmp_name = std::nullopt);

// The same, failing with "TARGET: REASON" (the target's name, never the temporary's).
std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view data,
                                              std::optional<std::string> tmp_name = std::nullopt,
                                              unsigned mode = 0644);

std::expected<std::string, std::string> read_file(const fs::path& path);

// Why read_regular_file read nothing. `Missing`: no such file (nor a link to one).
struct RegularFileError {
  enum class Kind { Missing, NotAFile, TooLarge, Unreadable };
  Kind kind;
  // In the user's words, to follow "it": "is a named pipe, not a file", "is larger than 16 MiB",
  // "couldn't be read: Permission denied".
  std::string reason;
};

// The contents of a file the application keeps (a registry, a settings file) that another program
// may have replaced with what is no file: read only when it is a regular file (links followed)
// of at most `max_bytes`. What is no regular file is never opened, and the open itself does not
// block (a FIFO put there meanwhile, with no writer, would hold the caller for good); a link to
// /dev/zero, or a file grown past `max_bytes`, is refused before its contents are held.
std::expected<std::string, RegularFileError> read_regular_file(const fs::path& path, std::size_t max_bytes);

// ---- descriptors ----

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int error = errno);

// Owns one open descriptor and closes it when destroyed (or reset). Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and says whether close succeeded (a written file's last error shows here).
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// replace_file for data that comes in pieces: the temporary sibling takes them as they come and
// `commit` renames it over the target; dropped before that, the temporary is removed and the
// target is as it was.
class FileReplacement {
 public:
  static std::expected<FileReplacement, int> begin(const fs::path& target, unsigned mode = 0644,
                                                   std::optional<std::string> tmp_name = std::nullopt);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  std::expected<void, int> write(std::string_view data);
  // `still_wanted`, when given, is asked once the data is on disk, right before the rename: false
  // removes the temporary and fails with ECANCELED, the target as it was.
  std::expected<void, int> commit(const std::function<bool()>& still_wanted = {});
  // The temporary sibling being written; empty once committed or abandoned.
  const fs::path& temporary() const { return tmp_; }

 private:
  FileReplacement(fs::path target, fs::path tmp, int fd);
  void abandon() noexcept;
  fs::path target_;
  fs::path tmp_;  // empty once committed or abandoned
  UniqueFd fd_;
};

// Writes all of `data` to `fd`, writing again after a short write or a signal; the errno text of
// a write that failed.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// The same on a socket, where a peer that went away gives an error instead of SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view data);

// A folder only this user can reach: created 0700 when missing, else found by lstat to be a real
// folder (not a link) owned by this user and narrowed to 0700. The kind says which step failed;
// `system` holds the errno text of Create, Inspect and Restrict.
struct PrivateFolderError {
  enum class Kind { Create, Inspect, NotAFolder, OtherUser, Restrict };
  Kind kind;
  std::string system;
};
std::expected<void, PrivateFolderError> make_private_folder(const fs::path& dir);

// Flushes a folder's entries (a rename into it) to disk; best effort.
void sync_folder(const fs::path& folder);

// A mark a process sets on a folder it holds open (`folder_fd`, opened O_RDONLY|O_DIRECTORY)
// and the kernel drops with that descriptor, so a crash leaves none. Another process can see it
// without taking any lock, which would get in the way of a start at the same moment. A shared
// open-file-description lock on Linux; elsewhere there is no mark and nothing is seen.
bool mark_folder_in_use(int folder_fd);
void unmark_folder_in_use(int folder_fd);
bool folder_marked_in_use(const fs::path& folder);

}  // namespace drelva
