/*
 * Turns a path that a command names into the file to read or write, refuses the ones it may not
 * touch, and moves the bytes. The call functions at the end start with call_target, which follows
 * links through resolve_path and refuses /proc, /dev and the program's own folders. Reading then
 * opens the resolved path, while writing hands the original path to saved_file_target, which looks
 * at it afresh. A saved file goes through SavedFileWriter in the order begin, write, commit, and
 * the old file stays in place until commit. resolve_path reports an errno, which its callers here
 * turn into text with file_failure where they report it.
 */
#include "platform/command_files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/shell.h"
#include "util/crash_point.h"
#include "util/fs.h"
#include "util/utf8.h"

namespace drelva::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kSavedFileMode = 0600;
constexpr const char* kNotRegularToRead = "not a regular file";
constexpr const char* kNotRegularToWrite = "it isn't a regular file, and --out writes only regular files";
constexpr const char* kNamesAFolder = "it ends in \"/\", so it names a folder - --out takes a file name";
constexpr const char* kSystemPath =
    "it leads into /proc or /dev, where Drelva opens nothing for a command (invoke opens those itself)";
// How much the read buffer grows, 1 MiB at a time, once a file proves longer than its reported
// size.
constexpr std::size_t kReadStep = std::size_t{1} << 20;
// As the kernel counts links on one lookup.
constexpr int kMaxLinks = 40;
// Longer than any descriptor number.
constexpr std::size_t kMaxDescriptorDigits = 9;

// Gives back std::unexpected, not a plain string, so functions with different value types can
// return it directly.
std::unexpected<std::string> unreadable(std::string_view shown, std::string_view why) {
  return std::unexpected(file_failure(FileUse::Read, shown, why));
}

std::unexpected<std::string> unwritable(std::string_view shown, std::string_view why) {
  return std::unexpected(file_failure(FileUse::Write, shown, why));
}

// The slash test keeps out siblings that only share a prefix: "/devices" starts with "/dev" but
// has 'i' at index 4. The index is in range because a path that starts with `folder` and differs
// from it is longer. `folder` must not end in "/", or "/a/b" would not count as inside "/a/".
bool is_inside(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool is_system(std::string_view path) { return is_inside(path, "/proc") || is_inside(path, "/dev"); }

// Nine digits at most keep the value at or below 999999999, which fits an int, so the loop needs
// no overflow check. A sign is refused like any other non-digit.
std::optional<int> number_of(std::string_view name) {
  if (name.empty() || name.size() > kMaxDescriptorDigits) return std::nullopt;
  int value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A folder whose entries are this process's descriptors: /proc/PID/fd (what /proc/self/fd and
// Linux's /dev/fd lead to), /proc/PID/task/TID/fd (/proc/thread-self/fd), and /dev/fd where it
// is a folder of its own (macOS).
bool is_descriptor_folder(std::string_view folder) {
  if (folder == "/dev/fd") return true;
  const std::string own = fmt::format("/proc/{}", ::getpid());
  if (!folder.starts_with(own)) return false;
  std::string_view rest = folder.substr(own.size());
  // The prefix test alone also lets through a longer process number: with own "/proc/12", the
  // folder "/proc/123/fd" leaves "3/fd", which matches neither form below.
  if (rest == "/fd") return true;
  constexpr std::string_view kTask = "/task/";
  constexpr std::string_view kFd = "/fd";
  // The length test stops the two parts from overlapping: "/task/fd" has 8 characters, fewer than
  // 6 + 3, and the unsigned subtraction below would wrap. "/task/41/fd" has 11, which leaves the
  // two characters "41".
  if (!rest.starts_with(kTask) || !rest.ends_with(kFd) || rest.size() <= kTask.size() + kFd.size()) return false;
  return number_of(rest.substr(kTask.size(), rest.size() - kTask.size() - kFd.size())).has_value();
}

std::expected<std::string, int> link_text(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long text without an error, so a count that fills the buffer may be a cut
    // one. Only a shorter count is known to be whole; otherwise the buffer doubles and the link is
    // read again.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Pushes the names of `text` so that the first is taken next.
void push_names(std::vector<std::string>& pending, std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    // Empty names are dropped, so "/a//b" gives "a" and "b". A leading slash leaves no trace here,
    // and the caller has to look for it itself.
    if (slash > start) names.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // Added in reverse because the caller takes from the back. Names from a link's text thus come
  // before those already waiting.
  pending.insert(pending.end(), names.rbegin(), names.rend());
}

// Opened only once the path is known to be a regular file, so opening it has no side effect
// (a tape rewinding, a FIFO waiting for a writer); checked again on the descriptor in case the
// path changed in between.
std::expected<UniqueFd, std::string> open_picked_file(const fs::path& path, std::string_view shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(shown, errno_text());
  if (!S_ISREG(st.st_mode)) return unreadable(shown, kNotRegularToRead);
  // The flags cover a path swapped since the stat: O_NONBLOCK lets the open of a FIFO return
  // without a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unreadable(shown, errno_text());
  if (::fstat(fd.get(), &st) != 0) return unreadable(shown, errno_text());
  if (!S_ISREG(st.st_mode)) return unreadable(shown, kNotRegularToRead);
  return fd;
}

// The folder a new or replaced file goes into is there and takes new names.
std::expected<void, std::string> writable_folder(const fs::path& file, std::string_view shown) {
  fs::path folder = file.parent_path();
  // A bare name such as "out.txt" has an empty parent, which stands for the current folder.
  if (folder.empty()) folder = ".";
  // Putting a file in place by rename needs write and search permission on the folder, not on the
  // file being replaced.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return unwritable(shown, errno_text());
  return {};
}

// The file a call names, as the application finds it now: not in /proc or /dev, not one of
// Drelva's own.
std::expected<PathTarget, std::string> call_target(const fs::path& path, FileUse use) {
  const std::string& shown = path.native();
  // A missing last name passes here even for a read; open_picked_file reports it afterwards.
  auto target = resolve_path(path);
  if (!target) return std::unexpected(file_failure(use, shown, errno_text(target.error())));
  if (target->system || target->descriptor) return std::unexpected(file_failure(use, shown, kSystemPath));
  TRY(outside_own_folders(target->path, shown, use));
  return std::move(*target);
}

}  // namespace

// `resolved` is the part already looked up, free of links, and `pending` is a stack of what
// remains. Take "/a/l/f" where "/a/l" links to "../b": at the link `resolved` is "/a", then ".."
// empties it, "b" makes "/b" and "f" makes "/b/f". The path must be absolute, since names are
// looked up from the root.
std::expected<PathTarget, int> resolve_path(const fs::path& absolute) {
  PathTarget target;
  const std::string& text = absolute.native();
  // A trailing "/" (or "." or "..") asks for a folder.
  const bool folder_asked = text.ends_with('/') || text.ends_with("/.") || text.ends_with("/..");
  std::vector<std::string> pending;  // names still to look up, the next one last
  push_names(pending, text);
  std::string resolved;  // empty for the root
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `resolved` holds no link, so its parent is the parent.
      resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    std::string candidate = resolved + "/" + name;
    // Set before a link is followed and not cleared later, so a path that passes through /proc and
    // comes out elsewhere still counts.
    if (is_system(candidate)) target.system = true;
    // Its link text is no path ("pipe:[...]", a deleted file's name): the descriptor is the file.
    if (pending.empty() && !folder_asked && is_descriptor_folder(resolved)) {
      if (auto number = number_of(name)) {
        // Returned without an lstat, so the number may belong to a closed descriptor;
        // check_descriptor is what tests that.
        target.path = candidate;
        target.descriptor = number;
        return target;
      }
    }
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // This also accepts a link whose own target is missing, once the last name of the link's
      // text is reached.
      if (errno == ENOENT && pending.empty() && !folder_asked) {
        resolved = std::move(candidate);
        break;
      }
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      // A name with more to follow, or one asked for as a folder, must be a folder: "/a/file/x"
      // fails here when "file" is a regular file.
      if ((!pending.empty() || folder_asked) && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
      resolved = std::move(candidate);
      continue;
    }
    // Counted over the whole lookup, not for each name, so two links that point at each other end
    // with ELOOP at the 41st.
    if (++links > kMaxLinks) return std::unexpected(ELOOP);
    auto link = link_text(candidate);
    if (!link) return std::unexpected(link.error());
    // A relative text continues from the folder that holds the link, because the link's own name
    // was not added to `resolved`.
    if (link->starts_with('/')) resolved.clear();
    push_names(pending, *link);
  }
  target.path = resolved.empty() ? fs::path("/") : fs::path(resolved);
  if (is_system(target.path.native())) target.system = true;
  return target;
}

std::string file_failure(FileUse use, std::string_view shown, std::string_view why) {
  return fmt::format("Couldn't {} {}: {}", use == FileUse::Read ? "read" : "write", shown, why);
}

// Compares plain text, so `resolved` must already be free of links, as resolve_path leaves it.
std::expected<void, std::string> outside_own_folders(const fs::path& resolved, std::string_view shown, FileUse use) {
  struct Own {
    std::expected<fs::path, std::string> folder;
    const char* what;
  } const own[] = {{app_data_dir(), "data"}, {app_config_dir(), "configuration"}};
  for (const auto& [folder, what] : own) {
    // A folder that can't be determined, for example without a home folder, is skipped and doesn't
    // fail the call.
    if (!folder || folder->empty()) continue;
    // The folder may itself be reached through a link.
    auto found = resolve_path(folder->lexically_normal());
    // If the lookup fails, the normalised name is compared instead. Trailing slashes go next
    // because is_inside expects none.
    std::string where = found ? found->path.string() : folder->lexically_normal().string();
    while (where.size() > 1 && where.ends_with('/')) where.pop_back();
    if (where == "/") continue;
    if (is_inside(resolved.native(), where))
      return std::unexpected(file_failure(use, shown, fmt::format("it is inside Drelva's own {} folder", what)));
  }
  return {};
}

std::expected<void, std::string> check_descriptor(int descriptor, std::string_view shown, FileUse use) {
  const bool reading = use == FileUse::Read;
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0)
    return std::unexpected(file_failure(use, shown,
                                        fmt::format("descriptor {} isn't open here (redirect it, for example {}{}FILE)",
                                                    descriptor, descriptor, reading ? "<" : ">")));
  // The access mode is one value within the flags, so it is masked out and compared whole. A
  // descriptor open both ways passes for either use.
  int access = flags & O_ACCMODE;
  if (reading && access == O_WRONLY)
    return std::unexpected(file_failure(use, shown, fmt::format("descriptor {} is open only for writing", descriptor)));
  if (!reading && access == O_RDONLY)
    return std::unexpected(file_failure(use, shown, fmt::format("descriptor {} is open only for reading", descriptor)));
  return {};
}

std::expected<void, std::string> check_picked_file(const fs::path& path, std::string_view shown) {
  // Really opens the file, since that is what shows it can be read, and keeps nothing;
  // read_picked_file repeats the checks.
  TRY(open_picked_file(path, shown));
  return {};
}

std::expected<std::string, std::string> read_picked_file(const fs::path& path, std::string_view shown) {
  UniqueFd fd = TRY(open_picked_file(path, shown));
  // The block covers the buffer, its growth and the UTF-8 conversion, so a failed allocation in
  // any of them becomes a message about this path.
  try {
    struct stat st {};
    std::size_t expected_size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // One read past the size it had, to see the end (or that it grew).
    std::string text(expected_size + 1, '\0');
    std::size_t used = 0;
    while (true) {
      // Must come before the read: asking for zero bytes returns 0, which would pass for the end
      // of the file. With a size of 10 the buffer has 11 bytes, so the first read can take 10 and
      // the next still has room to see the end without growing.
      if (used == text.size()) text.resize(text.size() + kReadStep);
      ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unreadable(shown, errno_text());
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    if (is_valid_utf8(text)) return text;
    return utf8_lossy(text);
  } catch (const std::bad_alloc&) {
    return unreadable(shown, "it doesn't fit in memory");
  }
}

std::expected<fs::path, std::string> saved_file_target(const fs::path& path, std::string_view shown) {
  if (path.native().empty() || path.native().ends_with('/')) return unwritable(shown, kNamesAFolder);
  struct stat st {};
  // lstat, not stat, so a link to a missing file is seen as a link and refused by the stat below,
  // not taken for a free name.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return unwritable(shown, errno_text());
    // Nothing there yet: the write makes it.
    TRY(writable_folder(path, shown));
    return path;
  }
  fs::path target = path;
  if (S_ISLNK(st.st_mode)) {
    struct stat linked {};
    if (::stat(path.c_str(), &linked) != 0) return unwritable(shown, errno_text());
    if (!S_ISREG(linked.st_mode)) return unwritable(shown, kNotRegularToWrite);
    // The rename replaces the file the link names; the link stays.
    auto resolved = resolve_path(path);
    if (!resolved) return unwritable(shown, errno_text(resolved.error()));
    target = resolved->path;
  } else if (!S_ISREG(st.st_mode)) {
    return unwritable(shown, kNotRegularToWrite);
  }
  // Checks the folder of the file a link names, not the link's own, because the replacement
  // happens there.
  TRY(writable_folder(target, shown));
  return target;
}

std::expected<void, std::string> write_saved_file(const fs::path& path, std::string_view data, std::string_view shown,
                                                  const std::function<bool()>& wanted) {
  auto file = TRY(SavedFileWriter::begin(path, shown));
  TRY(file.write(data));
  return file.commit(wanted);
}

std::expected<SavedFileWriter, std::string> SavedFileWriter::begin(const fs::path& path, std::string_view shown) {
  auto target = TRY(saved_file_target(path, shown));
  auto file = FileReplacement::begin(target, kSavedFileMode);
  if (!file) return unwritable(shown, errno_text(file.error()));
  // The text is copied because the writer can outlive the view it was given.
  return SavedFileWriter(std::move(*file), std::string(shown));
}

std::expected<void, std::string> SavedFileWriter::write(std::string_view data) {
  if (auto written = file_.write(data); !written) return unwritable(shown_, errno_text(written.error()));
  return {};
}

// An empty `wanted` tests false and takes the plain commit, where nobody is asked.
std::expected<void, std::string> SavedFileWriter::commit(const std::function<bool()>& wanted) {
  std::expected<void, int> done;
  if (wanted) {
    hold_point("out-written");
    if (!wanted()) return unwritable(shown_, kCallerGone);  // the temporary goes with `file_`
    done = file_.commit([&] {
      hold_point("out-synced");
      return wanted();
    });
  } else {
    done = file_.commit();
  }
  // ECANCELED is how a "no" from the callback comes back, so it is worded as the caller leaving,
  // not as a system error.
  if (!done) return unwritable(shown_, done.error() == ECANCELED ? kCallerGone : errno_text(done.error()));
  return {};
}

std::expected<void, std::string> check_call_out(const fs::path& path) {
  TRY(call_target(path, FileUse::Write));
  // Gets the original path, not the resolved one, so that a link is still seen as a link. Nothing
  // is created by this check.
  TRY(saved_file_target(path, path.native()));
  return {};
}

std::expected<std::string, std::string> read_call_file(const fs::path& path) {
  auto target = TRY(call_target(path, FileUse::Read));
  // Opens the resolved path that was just checked, while messages keep the path as it came.
  return read_picked_file(target.path, path.native());
}

std::expected<SavedFileWriter, std::string> begin_call_out(const fs::path& path) {
  // Comes first so that a refused path never gets as far as starting a replacement.
  TRY(call_target(path, FileUse::Write));
  return SavedFileWriter::begin(path, path.native());
}

std::expected<void, std::string> write_call_out(const fs::path& path, std::string_view data,
                                                const std::function<bool()>& wanted) {
  TRY(call_target(path, FileUse::Write));
  return write_saved_file(path, data, path.native(), wanted);
}

}  // namespace drelva::platform
