#pragma once
// Files a command call names instead of carrying them: `drelva invoke --arg-file NAME=PATH` and
// `--out PATH`. A path means what it means in the caller's shell:
//
// - `invoke` resolves it itself (made absolute, every link followed, resolve_path) and sends the
//   result; the application reads and writes that file, so a picked file passes whatever its
//   size (as far as memory holds it), beside the command line's cap, and a result reaches its
//   file without being escaped into the reply and decoded again.
// - What only the caller can open is opened by `invoke` itself and never sent: a descriptor of
//   its own (`/dev/stdin`, `/dev/stdout`, `/dev/fd/N`, `/proc/self/fd/N`, a pipe such as
//   `<(command)`), anything else under /proc or /dev, a picked file that is not a regular file,
//   and a name that is not UTF-8 (the wire's JSON would change its bytes). A picked one is read
//   into the command line; for a saved one `invoke` sends no "out", gets the result in the reply
//   and writes it, as it does for an application that predates "out".
// - The application refuses a path that leads into /proc or /dev (its own descriptors and
//   devices are not the caller's) and, on both sides, one inside Drelva's own data or
//   configuration folder, before the command runs. The checks run again right before the file
//   is read or written, on the path resolved then.
//
// Only a peer of this user reaches the channel (its user id is checked), so opening a path it
// names gives it nothing it could not open itself; the folder and /proc refusals keep a mistyped
// path from destroying the workspace, they are not a security boundary.
//
// A picked file must be a regular file (a link to one counts): checked by path before it is
// opened, opened without blocking, and checked again on the descriptor, so a FIFO or a device is
// never read and never holds the connection. `--out` makes a new file or replaces a regular one
// (through a link, the file the link names), through a 0600 temporary sibling and a rename;
// anything else at the path (a FIFO, a device node, a folder) is refused and stays as it was.
//
// Failures are one text naming the path as the user wrote it ("shown"), never a temporary file:
// "Couldn't read PATH: REASON" or "Couldn't write PATH: REASON".
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace drelva::platform {

// Where a path leads in this process.
struct PathTarget {
  std::filesystem::path path;     // absolute, every link followed; the last name may not exist yet
  std::optional<int> descriptor;  // the path names this process's own descriptor N
  bool system = false;            // the path, or a link on the way, leads into /proc or /dev
};

// Follows `absolute` name by name as the kernel would, stopping at a descriptor of this process
// (whose link text in /proc is no path); the errno of a name on the way that can't be looked
// up. A missing last name is kept (a file `--out` makes); a missing folder is ENOENT.
std::expected<PathTarget, int> resolve_path(const std::filesystem::path& absolute);

enum class FileUse { Read, Write };

// "Couldn't read SHOWN: WHY" or "Couldn't write SHOWN: WHY".
std::string file_failure(FileUse use, std::string_view shown, std::string_view why);

// Refuses a target inside Drelva's own data or configuration folder.
std::expected<void, std::string> outside_own_folders(const std::filesystem::path& resolved, std::string_view shown,
                                                     FileUse use);

// The descriptor a path named can be used as asked: open, and open for that direction.
std::expected<void, std::string> check_descriptor(int descriptor, std::string_view shown, FileUse use);

// The picked file can be read: a regular file, or a link to one.
std::expected<void, std::string> check_picked_file(const std::filesystem::path& path, std::string_view shown);

// The picked file's text, invalid UTF-8 read as U+FFFD (as the web interface reads a file).
std::expected<std::string, std::string> read_picked_file(const std::filesystem::path& path, std::string_view shown);

// The file `--out PATH` replaces: PATH itself when nothing or a regular file is there, the
// file a link names when it is a link to a regular file; refused when its folder is missing or
// not writable, or the name ends in "/".
std::expected<std::filesystem::path, std::string> saved_file_target(const std::filesystem::path& path,
                                                                     std::string_view shown);

// Writes `data` to the file `--out PATH` names (saved_file_target), mode 0600. `wanted`, when
// given, is asked as the file is put in place (SavedFileWriter::commit): false (the caller went
// away) removes the new file and leaves the old one as it was, failing with kCallerGone.
std::expected<void, std::string> write_saved_file(const std::filesystem::path& path, std::string_view data,
                                                  std::string_view shown, const std::function<bool()>& wanted = {});
inline constexpr const char* kCallerGone = "the command's caller went away before its reply";

// The same for a result that comes in pieces (a reply read as it arrives): the file is replaced
// at `commit` only; dropped before, the file is as it was and no temporary is left.
class SavedFileWriter {
 public:
  static std::expected<SavedFileWriter, std::string> begin(const std::filesystem::path& path, std::string_view shown);
  std::expected<void, std::string> write(std::string_view data);
  // `wanted`, when given, is asked before the file is synced and again right before the rename
  // (the sync of a large file takes long): false fails with kCallerGone, the file as it was.
  std::expected<void, std::string> commit(const std::function<bool()>& wanted = {});
  const std::filesystem::path& temporary() const { return file_.temporary(); }

 private:
  SavedFileWriter(FileReplacement file, std::string shown) : file_(std::move(file)), shown_(std::move(shown)) {}
  FileReplacement file_;
  std::string shown_;
};

// The application's side, for a path a call names (absolute; named in messages as it came):
// refused when it leads into /proc or /dev or inside Drelva's own folders, then as above.
std::expected<void, std::string> check_call_out(const std::filesystem::path& path);
std::expected<std::string, std::string> read_call_file(const std::filesystem::path& path);
std::expected<void, std::string> write_call_out(const std::filesystem::path& path, std::string_view data,
                                                const std::function<bool()>& wanted = {});
// The same for a result written as it is made.
std::expected<SavedFileWriter, std::string> begin_call_out(const std::filesystem::path& path);

}  // namespace drelva::platform
