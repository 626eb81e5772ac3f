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
// connection runs on its own thread, so a long command blocks nothing but the heavy commands
// queued behind it. Replies keep their JSON member order. A call may name files by absolute
// path instead of carrying them (platform/command_files.h): "arg_files": {NAME: PATH} reads each
// file's text into the argument NAME before the command runs, and "out": PATH writes the result
// to that file and answers {"written": BYTES}. A file that can't be read or written is answered
// {"file_error": TEXT}.
//
// Nothing a local client does can hold the application, its descriptors or swell its memory:
// - A connection that sends nothing for 30 s, or has not finished its line 120 s after its first
//   byte, is closed. At most 256 connections wait for their line, fewer under a small
//   descriptor limit (an eighth of it: the HTTP server, SQLite and the heavy commands' files
//   keep the rest). A new one past the cap closes a waiting one: first one that has sent
//   nothing (the oldest of those), else the one silent the longest, so neither idle connections
//   nor a flood of them cut a command whose line is still arriving. Never one whose command runs.
// - A connection counts as a command once its line is complete: at most 64 at once, fewer under
//   a small descriptor limit (a sixteenth of it); a further one gets the busy line and is
//   closed. A heavy command counts against a bound of its own instead, so a script that starts
//   its exports at once gets them one after another: at most 256 queued for a place, fewer
//   under a small descriptor limit (an eighth of it); one past that gets the busy line. The
//   channel's open connections never pass the caps and the heavy places together by more than
//   one: a connection accepted past them is served once another has closed.
// - All connections together buffer at most 512 MiB of command lines not yet running (a line
//   that would pass that gets an error naming the bound).
// - The heavy commands (those that hold a whole workspace's file) run two at a time, on two
//   threads of their own; the others queue in arrival order. A heavy command keeps its place
//   until its reply is sent, so what they hold is bounded by the places, not by the clients.
//   One client process has at most 4 heavy commands queued or running; a further one gets the
//   busy line.
// - A connection no thread can be started for (threads or memory short) is answered on the
//   accepting thread with its command's out-of-memory line, "out of memory while running NAME":
//   its line is read there only for the name, at most 2 s and holding none of it, so the
//   client hears why instead of finding the connection closed, and the others wait no longer.
// - A reply is sent within 30 s of waiting on the client or the connection is cut, read or not,
//   and cut sooner when the client takes nothing of it for 5 s (the time a reply made as it goes
//   takes to make its pieces is not counted); it is escaped piece by piece as it goes, so a text
//   reply is held once, and an export's not even once.
// - A failing `accept` (no descriptors) is retried every 100 ms and logged once per spell.
//
// Closing the channel (at exit) never waits for a client: connections still waiting for their
// line are shut down, queued heavy commands never start (their clients are told so), and the
// commands already running finish and send their replies within 10 s of the close. A command
// still running then leaves its client the line that Drelva stopped and it may have finished;
// the close still waits for it to end, so no command is cut halfway.
//
// When the channel cannot be set up (the run folder is a link or a plain file, ...), the
// reason goes to `commands.status` beside the run folder (0600, with this process's id), so
// `invoke` can tell "running without a channel" from "not running". Another instance already
// serving the data folder writes no note: its channel answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/shell.h"

namespace drelva::platform {

inline constexpr std::size_t kMaxCommandLine = 268435456;
// What a command line's values may take in memory, per byte of the line. Commands take only texts
// and yes/no values, so a real line is little but strings (an import's file as one text) and
// takes about its size; a line of many small values is refused well before the bound of other
// JSON (kJsonMemoryPerTextByte), which the shapes of real documents need.
inline constexpr std::size_t kCommandLineMemoryPerByte = 4;
// What the dispatcher answers for a command it doesn't have; `invoke` tells it in its own terms.
inline constexpr const char* kNoSuchCommandReply = "command {} not found";
inline constexpr const char* kChannelBusyMessage = "Drelva is busy with other commands - try again";
// What the client of a command still running when the channel's closing time ran out is told.
inline constexpr const char* kChannelStoppedMessage =
    "Drelva stopped; the import may have finished - check the workspaces";
// What the client of a queued command that never ran is told at the close.
inline constexpr const char* kChannelStoppedBeforeRunMessage =
    "Drelva stopped before the command could run - start it again and retry";

std::filesystem::path command_socket_path(const std::filesystem::path& data_dir);
// The note of why the channel is unavailable: "PID\nREASON". `invoke` believes it only while
// PID runs Drelva.
std::filesystem::path command_status_path(const std::filesystem::path& data_dir);

// Removes the status note when this process wrote it (at exit without a channel).
void forget_command_status(const std::filesystem::path& data_dir);

// The note of why the local API isn't serving while the channel answers ("PID\nREASON", the
// start-up line's reason), so `invoke` tells it on standard error with the command's reply.
std::filesystem::path api_status_path(const std::filesystem::path& data_dir);
void note_api_unavailable(const std::filesystem::path& data_dir, const std::string& reason);
// Removes the API note, whoever wrote it: one process runs per data folder, so a note found
// once the API serves, or at exit, is this process's or a killed one's.
void clear_api_status(const std::filesystem::path& data_dir);

// The channel's bounds. Not a setting: tests shorten the times and lower the caps.
struct ChannelLimits {
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds unfinished_line{std::chrono::seconds(120)};
  std::chrono::milliseconds send{std::chrono::seconds(30)};
  std::chrono::milliseconds unread_reply{std::chrono::seconds(5)};  // a reply the client takes nothing of
  std::chrono::milliseconds closing{std::chrono::seconds(10)};      // running commands' replies at the close
  std::size_t max_waiting = 256;
  std::size_t max_commands = 64;
  std::size_t max_heavy = 2;
  std::size_t max_heavy_queued = 256;    // heavy commands waiting for a place, of all clients
  std::size_t max_heavy_per_source = 4;  // heavy commands of one client process, queued or running
  std::size_t max_line = kMaxCommandLine;
  std::size_t max_buffered = std::size_t{512} * 1024 * 1024;
  std::chrono::milliseconds accept_retry{100};
  // How long the accepting thread reads the line of a connection it answers itself.
  std::chrono::milliseconds unthreaded_line{std::chrono::seconds(2)};
  // Test-only: runs where a connection's thread is started; what it throws stands for a start
  // that failed.
  std::function<void()> on_thread_start = nullptr;
};

// `limits` within a descriptor limit: waiting connections and queued heavy commands at most an
// eighth of it each and commands a sixteenth (never fewer than 4 each), so the HTTP server's
// connections (which leave it a quarter, and at least 128), SQLite's files and the heavy
// commands' files always find descriptors. A queued heavy command holds its connection and
// nothing else.
ChannelLimits fit_to_descriptors(ChannelLimits limits, std::size_t descriptor_limit);

class CommandChannel {
 public:
  using Handler = std::function<CommandReply(const std::string& name, const json& args)>;
  // The same, with where a long text result goes as the command makes it (TextOutput): the saved
  // file (through its temporary, put in place once the command succeeded and its caller is still
  // there) or the reply, `{"ok":"` and the text escaped piece by piece. A command that fails once
  // part of its text went out leaves the file as it was, or ends the reply
  // `{"ok":"PART","error":TEXT}`. Called instead of the handler when given.
  using WritingHandler = std::function<CommandReply(const std::string& name, const json& args, TextOutput& output)>;
  // Whether a command is one of the heavy ones that queue for their few places.
  using IsHeavy = std::function<bool(const std::string& name)>;

  // Listens on the data folder's socket; null (after a warning) when there can be no channel,
  // and then the status note says why unless another instance serves the folder. The caps are
  // fitted to the process's descriptor limit at this moment.
  static std::unique_ptr<CommandChannel> open(const std::filesystem::path& data_dir, Handler handler,
                                              ChannelLimits limits = {}, IsHeavy is_heavy = {},
                                              WritingHandler writing = {});

  // Stops accepting, shuts the waiting connections down, lets the running commands finish and
  // reply (within `closing`), waits for every thread (a queued heavy command does not start)
  // and removes the socket file.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // What the channel holds now (tests): bytes of command lines not yet running, connections
  // waiting for their line, commands (queued, running or sending), heavy commands holding a
  // place and queued for one, and bytes of replies being sent. `commands` counts the heavy ones
  // too.
  std::size_t buffered_bytes() const { return buffered_.load(); }
  std::size_t waiting_connections() const;
  std::size_t commands() const;
  std::size_t heavy_running() const { return heavy_.running(); }
  std::size_t heavy_queued() const { return heavy_.queued(); }
  std::size_t reply_bytes() const { return reply_bytes_.load(); }

 private:
  enum class Stage { Waiting, Command, Other };
  // Who writes the connection's one line: nobody yet, its own thread (the reply), or the close
  // (the stopped line); whoever takes it first.
  enum class Writer { None, Reply, Close };
  struct Connection {
    int fd = -1;  // closed under the list's lock, so shutdown never hits a reused number
    std::jthread thread;
    Stage stage = Stage::Waiting;
    bool cut = false;  // shut down by the channel (to make room, or at exit); its line never runs
    bool done = false;
    bool heavy = false;  // counted in the heavy commands (its source's and all), not in the commands
    pid_t source = 0;    // the client's process
    // When its last byte came (steady clock ticks), 0 before the first: which one makes room.
    std::atomic<std::int64_t> heard{0};
    std::atomic<Writer> writer{Writer::None};
  };
  // The threads the heavy commands run on, in arrival order. Long-lived on purpose: the memory
  // a command frees stays with its thread's allocator arena, so on a thread per connection
  // every client that ever queued an export kept its own file's worth; on these, the process
  // keeps at most what the few places use.
  class HeavyWorkers {
   public:
    explicit HeavyWorkers(std::size_t count);
    ~HeavyWorkers();
    HeavyWorkers(const HeavyWorkers&) = delete;
    HeavyWorkers& operator=(const HeavyWorkers&) = delete;
    // Runs `job` on a worker once those before it have started, and waits until it ends; false
    // when the workers closed before it started.
    bool run(const std::function<void()>& job);
    // Sends the queued jobs away; running ones finish.
    void close();
    std::size_t running() const;
    std::size_t queued() const;

   private:
    struct Job {
      const std::function<void()>* work;
      bool ended = false;
      bool dropped = false;
    };
    void work(std::stop_token stop);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Job*> queue_;
    std::size_t running_ = 0;
    bool closed_ = false;
    std::vector<std::jthread> threads_;
  };
  CommandChannel(int listen_fd, int wake_read, int wake_write, std::filesystem::path socket_path, Handler handler,
                 ChannelLimits limits, IsHeavy is_heavy);
  void accept_loop(std::stop_token stop);
  bool wait_before_retry();
  void start_connection(int fd, std::stop_token stop);
  // A connection no thread could be started for: answered on the accepting thread, taking no
  // memory.
  void answer_unthreaded(int fd);
  void evict_one_waiting();
  void cut_off(Connection& connection);
  void serve(Connection& connection);
  // A finished line leaves the waiting connections: to run (within the cap, or the heavy
  // commands' bounds), to be told busy, to be answered with an error (not a command), or
  // dropped (its connection was closed).
  enum class Admission { Run, Busy, Answer, Dropped };
  enum class Line { NotACommand, Command, Heavy };
  Admission admit(Connection& connection, Line line);
  void finish(Connection& connection);
  void reap_finished();
  // The failure line of a connection whose reply could not be built for want of memory, unless
  // it has its line already: one written as it stands, so it takes no memory.
  void answer_out_of_memory(Connection& connection);
  // `answer`, when there is one (a file failed, or the result went to one), else the reply;
  // nothing when the close wrote the connection's line first.
  bool send_reply(Connection& connection, const CommandReply& reply, const std::optional<std::string>& answer);
  class StreamedResult;
  enum class LineRead { Line, TooLong, OverBudget, Closed };
  LineRead read_line(int fd, std::string& line, std::size_t& reserved, std::atomic<std::int64_t>& heard);

  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::filesystem::path socket_path_;
  Handler handler_;
  WritingHandler writing_;
  ChannelLimits limits_;
  IsHeavy is_heavy_;
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::size_t> reply_bytes_{0};
  HeavyWorkers heavy_;
  mutable std::mutex connections_mutex_;
  std::condition_variable_any connection_closed_;
  std::list<Connection> connections_;
  std::size_t waiting_ = 0;   // under connections_mutex_
  std::size_t commands_ = 0;  // under connections_mutex_
  std::size_t heavy_ones_ = 0;  // heavy commands queued, running or sending, under connections_mutex_
  std::size_t open_ = 0;      // connections whose descriptor is open, under connections_mutex_
  std::map<pid_t, std::size_t> heavy_by_source_;  // under connections_mutex_
  std::jthread acceptor_;
};

// What `invoke` knows of a command before it sends the call, so a slip (a command that isn't
// there, a missing argument, a file for an argument that takes none) is told in the terms of
// the command line, with nothing sent. The caller passes the dispatcher's table: this layer
// knows no commands.
struct CommandArgument {
  enum class Kind { Text, Boolean };
  std::string_view name;
  Kind kind = Kind::Text;
  bool required = true;
  // What a text usually given as a file holds ("the export"), for the hint "pass the export
  // with --arg-file text=FILE"; empty for an argument given in ARGS.
  std::string_view file = {};
};
struct CommandSpec {
  std::string_view name;
  std::string_view summary;  // one line for `drelva invoke --help`
  std::span<const CommandArgument> arguments;
};

// `drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]`; `args` are the words
// after "invoke". Returns the exit status: 0 success, 1 the command failed, 2 invoke failed.
// `drelva invoke --help` prints the usage and the commands, one line each, and exits 0.
int invoke_main(int argc, char** argv, std::span<const CommandSpec> commands);

}  // namespace drelva::platform
