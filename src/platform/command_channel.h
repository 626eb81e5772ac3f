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
// JSON member order.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell.h"

namespace drelva::platform {

inline constexpr std::size_t kMaxCommandLine = 268435456;

std::filesystem::path command_socket_path(const std::filesystem::path& data_dir);

class CommandChannel {
 public:
  using Handler = std::function<CommandReply(const std::string& name, const json& args)>;

  // Listens on the data folder's socket; null (after a warning) when there can be no channel.
  static std::unique_ptr<CommandChannel> open(const std::filesystem::path& data_dir, Handler handler);

  // Stops accepting, waits for the connections still running and removes the socket file.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

 private:
  struct Connection {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  CommandChannel(int listen_fd, int wake_read, int wake_write, std::filesystem::path socket_path, Handler handler);
  void accept_loop(std::stop_token stop);
  void serve(int fd);
  void reap_finished();

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::mutex connections_mutex_;
  std::list<Connection> connections_;
  std::jthread acceptor_;
};

// `drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]`; `args` are the words
// after "invoke". Returns the exit status: 0 success, 1 the command failed, 2 invoke failed.
int invoke_main(int argc, char** argv);

}  // namespace drelva::platform
