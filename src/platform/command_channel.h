#pragma once
// The command channel: a stand-in for the web view's in-process command channel, so the desktop
// commands can be called from outside this headless build (`drelva invoke`).
//
// A Unix-domain socket `run/commands.sock` in the data folder. The folder is 0700 and checked
// with lstat (a folder, not a link, owned by this user; a looser mode is set back), and the
// peer's user id must be our own, or the connection is closed without a reply. There is no TCP
// port and no token: the file system's owner check is the authentication, as the web view's
// channel is in-process. A socket file left by a killed process (connect refused) is removed and
// bound again; one that answers means another instance serves this data folder, so there is no
// channel and start-up goes on.
//
// Wire: the client sends one line of compact JSON {"command": NAME, "args": {...}} and a
// newline; the application answers one line {"ok": RESULT} or {"error": TEXT} and closes. Each
// connection runs on its own thread, so a long command blocks nothing else. Replies keep their
// JSON member order. A call may name files by absolute path instead of carrying them
// (platform/command_files.h): "arg_files": {NAME: PATH} reads each file's text into the argument
// NAME before the command runs, and "out": PATH writes the result to that file and answers
// {"written": BYTES}. A file that can't be read or written is answered {"file_error": TEXT}.
//
// Nothing a local client does can hold the application: a connection that sends nothing for
// 30 s, or has not finished its line 120 s after its first byte, is closed; at most 64 run at
// once (a further one gets the busy line and is closed); all of them together buffer at most
// 512 MiB of unfinished lines (a line that would pass that gets an error naming the bound); a
// failing `accept` (no descriptors) is retried every 100 ms and logged once per spell; and
// closing the channel shuts the open connections down before joining their threads, so exit
// never waits for a client.
//
// When the channel cannot be set up (the run folder is a link or a plain file, ...), the
// reason goes to `commands.status` beside the run folder (0600, with this process's id), so
// `invoke` can tell "running without a channel" from "not running". Another instance already
// serving the data folder writes no note: its channel answers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell.h"

namespace drelva::platform {

inline constexpr std::size_t kMaxCommandLine = 268435456;
inline constexpr const char* kChannelBusyMessage = "Drelva is busy with other commands - try again";

std::filesystem::path command_socket_path(const std::filesystem::path& data_dir);
// The note of why the channel is unavailable: "PID\nREASON".
std::filesystem::path command_status_path(const std::filesystem::path& data_dir);

// Removes the status note when this process wrote it (at exit without a channel).
void forget_command_status(const std::filesystem::path& data_dir);

// The channel's bounds. Not a setting: tests shorten the times and lower the caps.
struct ChannelLimits {
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds unfinished_line{std::chrono::seconds(120)};
  std::size_t max_connections = 64;
  std::size_t max_line = kMaxCommandLine;
  std::size_t max_buffered = std::size_t{512} * 1024 * 1024;
  std::chrono::milliseconds accept_retry{100};
};

class CommandChannel {
 public:
  using Handler = std::function<CommandReply(const std::string& name, const json& args)>;

  // Listens on the data folder's socket; null (after a warning) when there can be no channel,
  // and then the status note says why unless another instance serves the folder.
  static std::unique_ptr<CommandChannel> open(const std::filesystem::path& data_dir, Handler handler,
                                              ChannelLimits limits = {});

  // Stops accepting, shuts the open connections down, waits for their threads (a command
  // still running finishes first) and removes the socket file.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Bytes of unfinished lines held now, over all connections (tests).
  std::size_t buffered_bytes() const { return buffered_.load(); }

 private:
  struct Connection {
    int fd = -1;  // closed under the list's lock, so shutdown never hits a reused number
    std::jthread thread;
    bool done = false;
  };
  CommandChannel(int listen_fd, int wake_read, int wake_write, std::filesystem::path socket_path, Handler handler,
                 ChannelLimits limits);
  void accept_loop(std::stop_token stop);
  bool wait_before_retry();
  void refuse_busy(int fd);
  void serve(int fd);
  void reap_finished();
  std::size_t running() const;
  enum class LineRead { Line, TooLong, OverBudget, Closed };
  LineRead read_line(int fd, std::string& line, std::size_t& reserved);

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  Handler handler_;
  ChannelLimits limits_;
  std::atomic<std::size_t> buffered_{0};
  mutable std::mutex connections_mutex_;
  std::list<Connection> connections_;
  std::jthread acceptor_;
};

// `drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]`; `args` are the words
// after "invoke". Returns the exit status: 0 success, 1 the command failed, 2 invoke failed.
// `drelva invoke --help` prints the usage and `command_list` (the dispatcher's commands, one
// line each; the caller passes them, this layer knows no commands) and exits 0.
int invoke_main(int argc, char** argv, std::string_view command_list);

}  // namespace drelva::platform
