#pragma once
// A small DevTools-protocol client for a local Chrome-family browser. The browser runs headless
// with a fresh profile folder and talks over --remote-debugging-pipe (it reads commands on fd 3
// and writes replies on fd 4, NUL-delimited JSON), so no TCP port is opened. Everything waits
// against a hard deadline; when it passes, or the Browser is dropped, the browser's process
// group is killed and the profile folder removed.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace drelva::screenshot {

inline constexpr const char* kNoBrowserMessage = "Could not auto detect a chrome executable";

// The first that exists of: the file named by `chrome_env`, the known program names on
// `path_env`, then the application bundles in /Applications (macOS only).
std::optional<std::filesystem::path> find_browser(const std::optional<std::string>& chrome_env,
                                                  const std::optional<std::string>& path_env);
// The same with CHROME and PATH from the environment.
std::optional<std::filesystem::path> find_browser();

// The launch arguments after the program name.
std::vector<std::string> browser_arguments(const std::filesystem::path& profile_dir, int width, int height,
                                           bool as_root);

struct LaunchOptions {
  std::filesystem::path executable;
  int width = 1280;
  int height = 800;
  // Nothing waits past this point; the browser is killed when it passes.
  std::chrono::steady_clock::time_point deadline;
  // Where the profile folder is made (the system temporary folder when empty).
  std::filesystem::path profile_parent;
};

class Browser {
 public:
  using Clock = std::chrono::steady_clock;

  static std::expected<std::unique_ptr<Browser>, std::string> launch(const LaunchOptions& opts);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command (to the browser, or to a tab's session) and waits for its reply's `result`.
  // Fails with the protocol's error message, on a closed pipe, or when `limit` or the deadline
  // passes.
  std::expected<json, std::string> call(std::string_view method, json params, std::string_view session = {},
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Waits for an event (already received or still to come) that `match` accepts.
  std::expected<json, std::string> wait_event(const std::function<bool(const json&)>& match,
                                              std::chrono::milliseconds limit, std::string_view what);

  // Sleeps, but not past the deadline (false when the deadline cut it short).
  bool sleep_for(std::chrono::milliseconds d);

  // Asks the browser to quit, then kills its process group and removes the profile folder.
  void close();

  bool deadline_passed() const { return Clock::now() >= deadline_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile_dir() const { return profile_; }

 private:
  Browser() = default;
  // Reads one message; nullopt with `error_` set on failure or when `until` passes.
  std::optional<json> read_message(Clock::time_point until);
  bool write_all(std::string_view bytes, Clock::time_point until);
  std::string timeout_text(std::string_view what, Clock::time_point until) const;

  pid_t pid_ = -1;
  int to_browser_ = -1;    // our end of the browser's fd 3
  int from_browser_ = -1;  // our end of the browser's fd 4
  std::filesystem::path profile_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::deque<json> events_;
  std::int64_t next_id_ = 1;
  std::string error_;
  bool closed_ = false;
};

}  // namespace drelva::screenshot
