#include "ai/ollama_unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ai/ollama_manager.h"
#include "base/error.h"
#include "base/log.h"
#include "util/fs.h"
#include "util/ids.h"

namespace drelva::ai {

namespace {

using UnpackStatus = std::expected<void, std::string>;

constexpr const char* kStagingPrefix = ".staging-";
constexpr std::size_t kMaxDepth = 64;   // path components of one entry
constexpr int kMaxLinkHops = 40;        // as the kernel's own limit
constexpr std::uint64_t kFreeCheckEvery = 256ull << 20;

using Fd = UniqueFd;

std::unexpected<std::string> extract_failure(std::string_view why) {
  return std::unexpected(fmt::format("failed to extract Ollama archive: {}", why));
}

std::string size_words(std::uint64_t bytes) {
  if (bytes % (1ull << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::unexpected<std::string> too_large(const UnpackLimits& limits) {
  return extract_failure(fmt::format("the archive unpacks to more than {}", size_words(limits.max_unpacked)));
}
std::unexpected<std::string> no_space() { return extract_failure("not enough free disk space"); }

void skipped(std::string_view name, std::string_view why) {
  log::warn(log::kServer, "skipped `{}` in the Ollama archive: {}", name, why);
}

using Parts = std::vector<std::string>;

void split_into(std::string_view path, Parts& out) {
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// An entry name as path components below the staging folder; nullopt when absolute or with "..".
std::optional<Parts> entry_parts(std::string_view name) {
  if (name.starts_with("/")) return std::nullopt;
  Parts parts;
  split_into(name, parts);
  for (const auto& p : parts)
    if (p == "..") return std::nullopt;
  return parts;
}

std::string joined(const Parts& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `path` (components from the staging root, "..", "." allowed) resolves inside the
// staging folder, following the links already there. What does not exist yet resolves by name.
bool resolves_inside(int root, Parts path) {
  std::deque<std::string> todo(path.begin(), path.end());
  Parts at;  // resolved: real folders (or missing names) below the root, never a link
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    std::string candidate = joined(at, at.size());
    struct stat st {};
    if (::fstatat(root, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    at.pop_back();
    if (++hops > kMaxLinkHops) return false;
    char target[4096];
    ssize_t n = ::readlinkat(root, candidate.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] == '/') return false;
    Parts inner;
    split_into(std::string_view(target, static_cast<std::size_t>(n)), inner);
    // ".." survives split_into; it is resolved here against the link's folder.
    todo.insert(todo.begin(), inner.begin(), inner.end());
  }
  return true;
}

// Opens the folder `parts[0..n)` below `root`, creating missing ones, never through a link or a
// file in the way (that fails with ELOOP or ENOTDIR).
Fd open_folder(int root, const Parts& parts, std::size_t n, bool create) {
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < n && cur; ++i) {
    const char* name = parts[i].c_str();
    int next = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name, 0700) != 0 && errno != EEXIST) return Fd();
      next = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) ::fchmod(next, 0755);
    }
    cur = Fd(next);
  }
  return cur;
}

bool is_folder_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}
bool exists_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in the folder `dir` but "." and ".."; `dir` stays the caller's.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a reading position of its own
  DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
  if (!listing) {
    if (own >= 0) ::close(own);
    return names;
  }
  while (dirent* e = ::readdir(listing))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(listing);
  return names;
}

// Removes `name` below `dir` with everything in it, never following a link.
bool remove_tree_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
  Fd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  ::fchmod(folder.get(), 0700);  // a folder the archive made read-only
  bool ok = true;
  for (const auto& n : names_in(folder.get())) ok = remove_tree_at(folder.get(), n.c_str()) && ok;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 && ok;
}

std::uint64_t free_bytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Removes every link below `dir` (at `prefix` from the root) that no longer resolves inside the
// root; true when one was removed (others may then resolve differently).
bool drop_escaping_links(int root, int dir, const Parts& prefix) {
  bool removed = false;
  for (const auto& n : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Parts here = prefix;
    here.push_back(n);
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) removed = drop_escaping_links(root, sub.get(), here) || removed;
    } else if (S_ISLNK(st.st_mode)) {
      if (!resolves_inside(root, here)) {
        skipped(joined(here, here.size()), "a link that points outside the install");
        ::unlinkat(dir, n.c_str(), 0);
        removed = true;
      }
    }
  }
  return removed;
}

// Writes one regular file's data from the reader; counts what is unpacked.
UnpackStatus write_file(archive* reader, int out, std::uint64_t size, int staging, std::uint64_t& unpacked,
                  std::uint64_t& since_check, const UnpackLimits& limits) {
  const void* buffer = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  std::uint64_t end = 0;
  for (;;) {
    int rc = archive_read_data_block(reader, &buffer, &length, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* text = archive_error_string(reader);
      return extract_failure(text ? text : "unknown error");
    }
    unpacked += length;
    since_check += length;
    if (unpacked > limits.max_unpacked) return too_large(limits);
    if (since_check >= kFreeCheckEvery) {
      since_check = 0;
      if (free_bytes(staging) < limits.min_free) return no_space();
    }
    // Offsets may skip holes (sparse entries): pwrite leaves them unwritten.
    const char* data = static_cast<const char*>(buffer);
    std::uint64_t at = static_cast<std::uint64_t>(offset);
    while (length > 0) {
      ssize_t n = ::pwrite(out, data, length, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT) return no_space();
        return extract_failure(errno_text(errno));
      }
      data += n;
      at += static_cast<std::uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    end = std::max(end, at);
  }
  if (end < size && ::ftruncate(out, static_cast<off_t>(size)) != 0) {
    if (errno == ENOSPC || errno == EDQUOT) return no_space();
    return extract_failure(errno_text(errno));
  }
  return {};
}

// Unpacks every acceptable entry of the archive into the staging folder.
UnpackStatus unpack_entries(const std::filesystem::path& archive_file, int staging, ArchiveLayout layout,
                      const UnpackLimits& limits) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  auto reader_failure = [&] {
    const char* text = archive_error_string(reader.get());
    return extract_failure(text ? text : "unknown error");
  };
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), 64 * 1024) != ARCHIVE_OK) return reader_failure();
  std::uint64_t declared = 0, unpacked = 0, since_check = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_FATAL) return reader_failure();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) continue;  // this entry's header is unusable
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) {
      skipped(name, "a hard link");
      continue;
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      skipped(name, "neither a file, a folder nor a link");
      continue;
    }
    auto parts = entry_parts(name);
    if (!parts) {
      skipped(name, "a name that leaves the install");
      continue;
    }
    if (parts->empty()) continue;  // "./": the staging folder itself
    if (parts->size() > kMaxDepth) {
      skipped(name, "nested too deep");
      continue;
    }
    // The Linux build holds bin/ and lib/; anything else would land beside the model store.
    if (layout == ArchiveLayout::Linux && (*parts)[0] != "bin" && (*parts)[0] != "lib") {
      skipped(name, "outside bin/ and lib/");
      continue;
    }
    Fd parent = open_folder(staging, *parts, parts->size() - 1, true);
    if (!parent) {
      skipped(name, "its folder is a link or a file");
      continue;
    }
    const char* leaf = parts->back().c_str();
    bool folder_there = is_folder_at(parent.get(), leaf);
    if (type == AE_IFDIR) {
      if (!folder_there) {
        ::unlinkat(parent.get(), leaf, 0);
        if (::mkdirat(parent.get(), leaf, 0700) != 0) return extract_failure(errno_text(errno));
      }
      Fd made(::openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made) ::fchmod(made.get(), (archive_entry_perm(entry) & 0755) | 0700);
      continue;
    }
    if (folder_there) {
      skipped(name, "a folder of that name is there");
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      Parts resolved(parts->begin(), parts->end() - 1);
      if (target && *target && *target != '/') split_into(target, resolved);
      if (!target || !*target || *target == '/' || !resolves_inside(staging, resolved)) {
        skipped(name, "a link that points outside the install");
        continue;
      }
      ::unlinkat(parent.get(), leaf, 0);
      if (::symlinkat(target, parent.get(), leaf) != 0) return extract_failure(errno_text(errno));
      continue;
    }
    std::uint64_t size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    declared += size;
    if (declared > limits.max_unpacked) return too_large(limits);
    if (free_bytes(staging) < size + limits.min_free) return no_space();
    ::unlinkat(parent.get(), leaf, 0);
    Fd out(::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return extract_failure(errno_text(errno));
    TRY(write_file(reader.get(), out.get(), size, staging, unpacked, since_check, limits));
    // No setuid, setgid or sticky bit, nothing writable by others.
    if (::fchmod(out.get(), archive_entry_perm(entry) & 0755) != 0) return extract_failure(errno_text(errno));
  }
  return {};
}

#if defined(__linux__)
int rename_flags(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
#else
constexpr unsigned RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2;
int rename_flags(int, const char*, int, const char*, unsigned) {
  errno = ENOSYS;
  return -1;
}
#endif

// Puts `name` of the staging folder in the place of `ollama/name`; the old one (a folder, a file
// or a link) goes into the staging folder, which is removed afterwards.
UnpackStatus swap_into_place(int staging, const char* from, int ollama, const char* to) {
  if (!exists_at(ollama, to)) {
    if (rename_flags(staging, from, ollama, to, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_text(errno));
    if (::renameat(staging, from, ollama, to) == 0) return {};
    return std::unexpected(errno_text(errno));
  }
  if (rename_flags(staging, from, ollama, to, RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno_text(errno));
  // A file system without the exchange: the old one out first, then the new one in.
  std::string old = std::string(from) + ".old";
  if (::renameat(ollama, to, staging, old.c_str()) != 0) return std::unexpected(errno_text(errno));
  if (::renameat(staging, from, ollama, to) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Removes what crashed or failed installs left.
void remove_leftovers(int ollama) {
  for (const auto& n : names_in(ollama))
    if (n.starts_with(kStagingPrefix) && !remove_tree_at(ollama, n.c_str()))
      log::warn(log::kServer, "could not remove the unfinished Ollama install `{}`", n);
}

}  // namespace

UnpackStatus unpack_ollama_archive(const std::filesystem::path& archive_file, const std::filesystem::path& ollama_dir,
                             ArchiveLayout layout, const UnpackLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(ollama_dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", ollama_dir.string(), ec.message()));
  Fd ollama(::open(ollama_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ollama) return std::unexpected(fmt::format("failed to create {}: {}", ollama_dir.string(), errno_text(errno)));
  remove_leftovers(ollama.get());

  std::string staging_name = kStagingPrefix + random_alphanumeric(12);
  if (::mkdirat(ollama.get(), staging_name.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("failed to create {}: {}", (ollama_dir / staging_name).string(), errno_text(errno)));
  struct Cleanup {
    int dir;
    std::string name;
    ~Cleanup() { remove_tree_at(dir, name.c_str()); }
  } cleanup{ollama.get(), staging_name};
  Fd staging(::openat(ollama.get(), staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging) return extract_failure(errno_text(errno));

  TRY(unpack_entries(archive_file, staging.get(), layout, limits));
  while (drop_escaping_links(staging.get(), staging.get(), {})) {
  }

  const Parts bin_parts = layout == ArchiveLayout::Linux ? Parts{"bin"} : Parts{};
  Fd bin = open_folder(staging.get(), bin_parts, bin_parts.size(), false);
  struct stat st {};
  if (!bin || ::fstatat(bin.get(), "ollama", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("Ollama archive didn't contain the expected `ollama` binary"));
  {
    Fd binary(::openat(bin.get(), "ollama", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!binary || ::fchmod(binary.get(), 0755) != 0) return std::unexpected(errno_text(errno));
  }
  // Everything on disk before it counts as installed: a crash must not leave empty libraries
  // behind a binary in place.
#if defined(__linux__)
  if (::syncfs(staging.get()) != 0) return extract_failure(errno_text(errno));
#else
  ::sync();
#endif

  if (layout == ArchiveLayout::Linux) {
    // The libraries first, bin last: a binary in place means everything is.
    if (exists_at(staging.get(), "lib")) {
      TRY(swap_into_place(staging.get(), "lib", ollama.get(), "lib"));
    } else if (exists_at(ollama.get(), "lib")) {
      if (::renameat(ollama.get(), "lib", staging.get(), "lib") != 0) return std::unexpected(errno_text(errno));
    }
    TRY(swap_into_place(staging.get(), "bin", ollama.get(), "bin"));
  } else {
    // The staging folder is the bin folder: it takes bin's place, the old bin goes to a new
    // staging name that the clean-up (or the next install) removes.
    std::string old = kStagingPrefix + random_alphanumeric(12);
    if (exists_at(ollama.get(), "bin") && ::renameat(ollama.get(), "bin", ollama.get(), old.c_str()) != 0)
      return std::unexpected(errno_text(errno));
    if (::renameat(ollama.get(), staging_name.c_str(), ollama.get(), "bin") != 0) return std::unexpected(errno_text(errno));
    cleanup.name = old;
  }
  ::fsync(ollama.get());

  if (::mkdirat(ollama.get(), "models", 0755) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("failed to create models directory: {}", errno_text(errno)));
  return {};
}

}  // namespace drelva::ai
