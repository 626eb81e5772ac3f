#pragma once
// One application per data folder. Two processes on one folder would write the same databases
// and registry while `invoke` reached only one of them, so the start takes an exclusive `flock`
// on `run/drelva.lock` and holds it until the process ends; the kernel drops it then, so a crash
// or SIGKILL leaves nothing stale to clear. The file holds the holder's process id and, once it
// listens, its port, for the line a second start prints. `invoke` and `mcp-bridge` take no lock.
//
// A run folder that can't be made private (a link, a plain file) leaves the channel out but not
// the lock: the data folder itself is locked then, and the second start's line has no pid.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "util/fs.h"

namespace drelva {

class InstanceLock {
 public:
  // The lock on `data_dir` (which exists). The error is the line a second start ends with:
  // "Drelva is already running for DATA_DIR (pid N, http://127.0.0.1:PORT)".
  static std::expected<std::unique_ptr<InstanceLock>, std::string> take(const std::filesystem::path& data_dir);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Records the port the server listens on, for the line of a second start.
  void note_port(unsigned short port);

 private:
  InstanceLock(UniqueFd fd, bool holds_note) : fd_(std::move(fd)), holds_note_(holds_note) {}
  void write_note(const std::string& text);
  UniqueFd fd_;  // closed with the lock, which the kernel drops then
  bool holds_note_;  // a lock file of the run folder, not the data folder itself
};

std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

}  // namespace drelva
