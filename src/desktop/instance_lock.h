#pragma once
// One application per data folder. Two processes on one folder would write the same databases
// and registry while `invoke` reached only one of them, so the start takes an exclusive `flock`
// on the data folder itself and holds it until the process ends; the kernel drops it then, so a
// crash or SIGKILL leaves nothing stale to clear, and there is no file a user could remove as a
// stale lock to let a second process in. `run/drelva.lock` is only the note beside it: the
// holder's process id and, once it listens, its port, for the line a second start prints (an
// earlier build locked that file instead, so it is locked too). The folder also carries a mark
// `invoke` can see without taking a lock (util/fs.h), so a running Drelva whose run folder was
// removed is not taken for a stopped one. `invoke` and `mcp-bridge` take no lock.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "util/fs.h"

namespace drelva {

class InstanceLock {
 public:
  // The lock on `data_dir` (which exists). The error is the line a second start ends with:
  // "Drelva is already running for DATA_DIR (pid N, http://127.0.0.1:PORT)", without the
  // parenthesis when the note is gone.
  static std::expected<std::unique_ptr<InstanceLock>, std::string> take(const std::filesystem::path& data_dir);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Records the port the server listens on, for the line of a second start.
  void note_port(unsigned short port);
  // Sets the folder's mark once the command channel was set up (or failed and said why).
  void mark_in_use();
  // Takes the mark away as the stop closes the channel: `invoke` then says Drelva isn't running.
  void unmark_in_use();

 private:
  InstanceLock(UniqueFd folder, UniqueFd note) : folder_(std::move(folder)), note_(std::move(note)) {}
  void write_note(const std::string& text);
  UniqueFd folder_;  // closed with the lock, which the kernel drops then
  UniqueFd note_;    // none when the run folder can't be made private
};

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

}  // namespace drelva
