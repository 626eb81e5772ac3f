#pragma once
// Files a command call names instead of carrying them: `drelva invoke --arg-file NAME=PATH` and
// `--out PATH`. The client sends absolute paths and the application reads and writes the files
// itself, so a picked file passes whatever its size (as far as memory holds it), beside the
// command line's cap, and a result reaches its file without being escaped into the reply and
// decoded again.
//
// Only a peer of this user reaches the channel (its user id is checked), so opening a path it
// names gives it nothing it could not open itself. A picked file must be a regular file (a link
// to one counts): checked by path before it is opened, opened without blocking, and checked
// again on the descriptor, so a FIFO or a device is never read and never holds the connection.
// `--out` makes a new file or replaces a regular one (through a link, the file the link names),
// through a 0600 temporary sibling and a rename; anything else at the path (a FIFO, a device
// node, a folder) is refused and stays as it was.
//
// The client checks the same before it sends anything (so `invoke` fails before the command
// runs); the application checks again when it reads or writes. Failures are one text:
// "Couldn't read PATH: REASON" or "Couldn't write PATH: REASON".
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace drelva::platform {

// The picked file can be read: a regular file, or a link to one.
std::expected<void, std::string> check_picked_file(const std::filesystem::path& path);

// The picked file's text, invalid UTF-8 read as U+FFFD (as the web interface reads a file).
std::expected<std::string, std::string> read_picked_file(const std::filesystem::path& path);

// The file `--out PATH` replaces: PATH itself when nothing or a regular file is there, the
// file a link names when it is a link to a regular file.
std::expected<std::filesystem::path, std::string> saved_file_target(const std::filesystem::path& path);

// Writes `data` to the file `--out PATH` names (saved_file_target), mode 0600.
std::expected<void, std::string> write_saved_file(const std::filesystem::path& path, std::string_view data);

}  // namespace drelva::platform
