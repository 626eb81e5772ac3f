/*
 * Prepares the environment handed to child processes and finds the program file behind a running
 * process. For a spawn, the filtered copy of the environment is made first and the pointer array
 * is then built over it.
 */
#include "util/process.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#ifdef __APPLE__
#include <libproc.h>
#include <unistd.h>
#endif

extern char** environ;

namespace drelva {

std::vector<std::string> child_environment() {
  // The trailing "=" makes each entry match a whole name: "DRELVA_AUTHOR=x" would still be passed
  // on.
  static constexpr std::string_view kSecret[] = {"DRELVA_TOKEN_SECRET=", "API_KEY_ENC_SECRET=", "DRELVA_AUTH="};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool secret = false;
    for (auto s : kSecret) secret = secret || v.starts_with(s);
    if (!secret) out.emplace_back(v);
  }
  return out;
}

// The pointers stay valid only while `env` lives unchanged; adding or removing a string may leave
// them dangling.
std::vector<char*> environ_pointers(std::vector<std::string>& env) {
  std::vector<char*> p;
  p.reserve(env.size() + 1);
  for (auto& s : env) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  if (pid <= 0) return std::nullopt;
#ifdef __APPLE__
  proc_bsdinfo info{};
  // A short result means the process is gone or can't be read; the user check keeps to our own
  // processes.
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info || info.pbi_uid != ::geteuid())
    return std::nullopt;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  return std::filesystem::path(path);
#else
  // Readable only for our own processes (and not for init's).
  std::error_code ec;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  // Linux adds this suffix once the file was unlinked, so "/opt/app (deleted)" becomes "/opt/app".
  constexpr std::string_view kReplaced = " (deleted)";
  std::string text = path.string();
  if (text.ends_with(kReplaced)) text.resize(text.size() - kReplaced.size());
  return std::filesystem::path(text);
#endif
}

}  // namespace drelva
