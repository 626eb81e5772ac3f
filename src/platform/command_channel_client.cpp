// `drelva invoke`: the client side of the command channel. It writes no log output, opens no
// database and waits as long as the command runs.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/command_channel.h"
#include "platform/command_files.h"
#include "platform/command_reply.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/process.h"
#include "util/utf8.h"

namespace drelva::platform {

namespace {

constexpr int kSucceeded = 0;
constexpr int kCommandFailed = 1;
constexpr int kInvokeFailed = 2;

constexpr const char* kTooLarge =
    "The command is larger than the 256 MiB the command channel takes - for import_workspace, pass the file with "
    "--arg-file.";

constexpr const char* kUsage = "usage: drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]";
constexpr const char* kSeeHelp = " - see drelva invoke --help";
constexpr const char* kNullDevice = "/dev/null";

// A step of the client answers its value or the text `invoke` prints before it exits with 2.
template <typename T>
using Step = std::expected<T, std::string>;

std::unexpected<std::string> invoke_error(std::string text) { return std::unexpected(std::move(text)); }

// A file the command line names, as the user wrote it and where it leads from here.
struct NamedFile {
  std::string shown;
  std::filesystem::path absolute;
  PathTarget target;
  // Opened by `invoke` itself, never sent (platform/command_files.h).
  bool here = false;
  // /dev/null as the saved file: the result is taken and dropped.
  bool discard = false;
};

struct Request {
  enum class Kind { Call, Help, Version };
  Kind kind = Kind::Call;
  std::string command;
  std::optional<std::string> args_text;
  std::vector<std::pair<std::string, std::string>> arg_files;  // name, path
  std::optional<std::string> out;
};

// Options are read wherever they stand, before the two words of the call: `--help`, `-h` and
// `--version` answer at once; an unknown option is refused by name instead of being taken for
// the command or ARGS (which, a JSON object, never starts with "-"; a lone "-" is ARGS from
// standard input).
Step<Request> parse_command_line(int argc, char** argv) {
  Request request;
  std::vector<std::string> positional;
  std::optional<std::string> refused;  // the first fault, told unless help or the version is asked
  auto refuse = [&](std::string text) {
    if (!refused) refused = std::move(text);
  };
  std::optional<Request::Kind> answer;
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--arg-file" || word == "--out") {
      if (i + 1 >= argc) {
        refuse(fmt::format("{} needs a value\n{}", word, kUsage));
        continue;
      }
      std::string value = argv[++i];
      if (word == "--out") {
        if (request.out) refuse("--out is given twice - the result goes to one file.");
        if (value.empty()) refuse("--out: the file name is empty.");
        request.out = value;
        continue;
      }
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        refuse(fmt::format("--arg-file takes NAME=PATH, not \"{}\"\n{}", value, kUsage));
        continue;
      }
      std::string name = value.substr(0, eq);
      if (!is_valid_utf8(name)) refuse(fmt::format("--arg-file {}: the argument's name isn't UTF-8.", name));
      for (const auto& [earlier, path] : request.arg_files)
        if (earlier == name) refuse(fmt::format("--arg-file {} is given twice - each argument takes one file.", name));
      request.arg_files.emplace_back(std::move(name), value.substr(eq + 1));
      continue;
    }
    if (word == "--help" || word == "-h") {
      answer = answer.value_or(Request::Kind::Help);
      continue;
    }
    if (word == "--version") {
      answer = answer.value_or(Request::Kind::Version);
      continue;
    }
    if (word.size() > 1 && word.starts_with('-')) {
      refuse(fmt::format("drelva invoke: unknown option '{}'{}", word, kSeeHelp));
      continue;
    }
    positional.emplace_back(word);
  }
  if (answer) {
    request.kind = *answer;
    return request;
  }
  if (refused) return invoke_error(std::move(*refused));
  if (positional.empty()) return invoke_error(fmt::format("drelva invoke: no COMMAND given{}", kSeeHelp));
  if (positional.size() > 2)
    return invoke_error(fmt::format("drelva invoke: '{}' after ARGS is one word too many (ARGS is one JSON "
                                    "object: quote it as one word){}",
                                    positional[2], kSeeHelp));
  request.command = positional[0];
  if (positional.size() == 2) request.args_text = positional[1];
  return request;
}

// A stream (standard input, a pipe, a device) up to one byte past the line's cap: more is refused
// unread, with `too_large`. `what` names it in the error.
Step<std::string> read_stream(int fd, std::string_view what, std::string_view too_large) {
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxCommandLine) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return invoke_error(fmt::format("Couldn't read {}: {}", what, errno_text()));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return invoke_error(std::string(too_large));
}

// A picked file `invoke` reads itself that goes on past what the line carries: /dev/zero never
// ends, and a pipe may be merely large.
std::string endless(const std::string& shown) {
  return file_failure(FileUse::Read, shown,
                      "it never ends, or is larger than the 256 MiB invoke carries (a regular file named by its path "
                      "has no such limit)");
}

// Where a path of the command line leads from the caller's folder, checked for its use: a
// descriptor must be open that way, anything else must be outside Drelva's own folders.
Step<NamedFile> locate(const std::string& shown, FileUse use) {
  NamedFile file{shown, {}, {}, false, false};
  std::error_code ec;
  file.absolute = std::filesystem::absolute(shown, ec);
  if (ec) return invoke_error(file_failure(use, shown, ec.message()));
  auto target = resolve_path(file.absolute);
  if (!target) return invoke_error(file_failure(use, shown, errno_text(target.error())));
  file.target = std::move(*target);
  if (file.target.descriptor) TRY(check_descriptor(*file.target.descriptor, shown, use));
  else TRY(outside_own_folders(file.target.path, shown, use));
  // The wire's JSON holds UTF-8 only: another name would reach the application changed.
  file.here = file.target.descriptor || file.target.system || !is_valid_utf8(shown) ||
              !is_valid_utf8(file.target.path.native());
  return file;
}

// A picked file `invoke` reads itself: a descriptor of the caller's, or a path the application
// doesn't open (not a regular file, such as a pipe `<(command)` makes; under /proc or /dev; a
// name that isn't UTF-8). Carried in the line.
Step<std::string> read_here(const NamedFile& file) {
  if (file.target.descriptor)
    return utf8_lossy(TRY(read_stream(*file.target.descriptor, file.shown, endless(file.shown))));
  struct stat st {};
  if (::stat(file.target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return TRY(read_picked_file(file.target.path, file.shown));
  UniqueFd fd(::open(file.target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return invoke_error(file_failure(FileUse::Read, file.shown, errno_text()));
  return utf8_lossy(TRY(read_stream(fd.get(), file.shown, endless(file.shown))));
}

std::string no_such_command(std::string_view name) {
  return fmt::format("drelva invoke: there's no command '{}'{}", name, kSeeHelp);
}

const CommandSpec* find_spec(std::span<const CommandSpec> commands, std::string_view name) {
  auto found = std::ranges::find(commands, name, &CommandSpec::name);
  return found == commands.end() ? nullptr : &*found;
}

const CommandArgument* find_argument(const CommandSpec& spec, std::string_view name) {
  auto found = std::ranges::find(spec.arguments, name, &CommandArgument::name);
  return found == spec.arguments.end() ? nullptr : &*found;
}

// "`a`", "`a` and `b`", "`a`, `b` and `c`".
std::string listed(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == names.size() ? " and " : ", ", names[i]);
  return out;
}

std::string wrong_type(const CommandSpec& spec, const CommandArgument& argument) {
  return fmt::format("{} takes `{}` as {}", spec.name, argument.name,
                     argument.kind == CommandArgument::Kind::Text ? "a text" : "true or false");
}

// Each --arg-file names a text argument of the command.
Step<void> check_arg_file_names(const CommandSpec& spec, const Request& request) {
  for (const auto& [name, path] : request.arg_files) {
    const CommandArgument* argument = find_argument(spec, name);
    if (!argument) {
      std::vector<std::string_view> names;
      for (const auto& taken : spec.arguments) names.push_back(taken.name);
      return invoke_error(fmt::format("--arg-file {}: {} has no argument `{}` ({}).", name, spec.name, name,
                                      names.empty() ? "it takes none" : "its arguments: " + listed(names)));
    }
    if (argument->kind != CommandArgument::Kind::Text)
      return invoke_error(fmt::format("--arg-file {}: {}, which a file doesn't give - put it in ARGS.", name,
                                      wrong_type(spec, *argument)));
  }
  return {};
}

// How to give the arguments a call lacks, in the command line's terms.
std::string missing_arguments(const CommandSpec& spec, const std::vector<const CommandArgument*>& missing) {
  std::vector<std::string_view> names, in_args;
  std::vector<std::string> ways;
  std::string example;
  for (const auto* argument : missing) {
    names.push_back(argument->name);
    if (!argument->file.empty()) {
      ways.push_back(fmt::format("pass {} with --arg-file {}=FILE", argument->file, argument->name));
      continue;
    }
    in_args.push_back(argument->name);
    example += fmt::format("{}\"{}\": {}", example.empty() ? "" : ", ", argument->name,
                           argument->kind == CommandArgument::Kind::Text ? "\"...\"" : "true");
  }
  if (!in_args.empty()) {
    std::string which = in_args.size() < missing.size() ? listed(in_args) : in_args.size() == 1 ? "it" : "them";
    ways.push_back(fmt::format("give {} in ARGS, as in '{{{}}}'", which, example));
  }
  std::string how;
  for (const auto& way : ways) how += (how.empty() ? "" : ", and ") + way;
  return fmt::format("{} needs {}: {}", spec.name, listed(names), how);
}

// ARGS and the files give each argument the command needs, of its type.
Step<void> check_arguments(const CommandSpec& spec, const json& args, const Request& request) {
  auto from_file = [&](std::string_view name) {
    return std::ranges::any_of(request.arg_files, [&](const auto& file) { return file.first == name; });
  };
  std::vector<const CommandArgument*> missing;
  for (const auto& argument : spec.arguments) {
    auto value = args.find(std::string(argument.name));
    if (value == args.end() || value->is_null()) {
      if (argument.required && !from_file(argument.name)) missing.push_back(&argument);
      continue;
    }
    const bool fits = argument.kind == CommandArgument::Kind::Text ? value->is_string() : value->is_boolean();
    if (!fits) return invoke_error(wrong_type(spec, argument));
  }
  if (!missing.empty()) return invoke_error(missing_arguments(spec, missing));
  return {};
}

struct Call {
  std::string line;
  std::optional<NamedFile> out;
  // The paths sent, so a message of the application's names them as the user wrote them.
  std::vector<NamedFile> sent;
};

// The call's line. Picked files and the saved file travel as the paths they lead to, opened by
// the application itself (platform/command_files.h), checked here first so a bad one fails
// before the command runs. The arguments of a command this `invoke` knows are checked against
// its table entry, so a slip is told in the command line's terms and nothing is sent; another
// command is the application's to know (it may be newer than this `invoke`).
Step<Call> build_call(const Request& request, const CommandSpec* spec) {
  if (spec) TRY(check_arg_file_names(*spec, request));
  Call call;
  std::string text = "{}";
  const bool args_from_stdin = request.args_text && *request.args_text == "-";
  if (request.args_text)
    text = args_from_stdin ? TRY(read_stream(STDIN_FILENO, "ARGS", kTooLarge)) : *request.args_text;
  // Not even read as JSON: the application would refuse the line anyway.
  if (text.size() > kMaxCommandLine) return invoke_error(kTooLarge);
  // The application's bound, so what it would refuse is refused before it is sent.
  auto parsed = parse_json_strict(text, kCommandLineMemoryPerByte);
  if (!parsed && parsed.error().kind == JsonParseError::Kind::TooManyValues)
    return invoke_error(fmt::format("ARGS has {}.", parsed.error().message));
  if (!parsed) return invoke_error(fmt::format("ARGS isn't valid JSON: {}", parsed.error().plain));
  if (!parsed->is_object()) return invoke_error("ARGS must be a JSON object.");
  text = std::string();
  // Whatever the command, an argument comes one way: neither silently wins.
  for (const auto& [name, path] : request.arg_files)
    if (parsed->contains(name))
      return invoke_error(fmt::format("--arg-file {}: `{}` is in ARGS too - give it one way.", name, name));
  if (spec) TRY(check_arguments(*spec, *parsed, request));

  json message = json::object();
  message["command"] = request.command;
  message["args"] = std::move(*parsed);
  json files = json::object();
  for (const auto& [name, path] : request.arg_files) {
    auto file = TRY(locate(path, FileUse::Read));
    if (args_from_stdin && file.target.descriptor == STDIN_FILENO)
      return invoke_error(fmt::format("ARGS (\"-\") and --arg-file {} both read standard input.", name));
    if (!file.here) {
      struct stat st {};
      // Not a regular file (a pipe, a device): read here, as the application opens only those.
      file.here = ::stat(file.target.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    }
    if (file.here) {
      message["args"][name] = TRY(read_here(file));
      continue;
    }
    TRY(check_picked_file(file.target.path, file.shown));
    files[name] = file.target.path.string();
    call.sent.push_back(std::move(file));
  }
  if (!files.empty()) message["arg_files"] = std::move(files);
  if (request.out) {
    // A name ending in "/" is told as such, not as the folder that may be missing.
    if (request.out->ends_with('/')) TRY(saved_file_target(*request.out, *request.out));
    auto file = TRY(locate(*request.out, FileUse::Write));
    struct stat st {};
    file.discard = file.target.path == kNullDevice && ::stat(kNullDevice, &st) == 0 && S_ISCHR(st.st_mode);
    if (!file.target.descriptor && !file.discard) TRY(saved_file_target(file.absolute, file.shown));
    if (!file.here) {
      message["out"] = file.target.path.string();
      call.sent.push_back(file);
    }
    call.out = std::move(file);
  }
  call.line = dump_json(message) + "\n";
  if (call.line.size() > kMaxCommandLine + 1) return invoke_error(kTooLarge);
  return call;
}

// The application names the path it was sent; the user knows the one they wrote.
std::string as_written(std::string text, const std::vector<NamedFile>& sent) {
  for (const auto& file : sent) {
    for (std::string_view verb : {"Couldn't read ", "Couldn't write "}) {
      std::string prefix = fmt::format("{}{}: ", verb, file.target.path.string());
      if (text.starts_with(prefix)) return fmt::format("{}{}: {}", verb, file.shown, text.substr(prefix.size()));
    }
  }
  return text;
}

// Whether `pid` runs Drelva: a live process of ours started from a program of our name. A note
// left by a killed process may name a pid reused since (init, any other program).
bool runs_drelva(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  auto theirs = process_executable(static_cast<pid_t>(pid));
  auto ours = process_executable(::getpid());
  return theirs && ours && theirs->filename() == ours->filename();
}

// The reason the running application noted (for having no channel, or no served API); nullopt
// when there is no note or its writer is not a running Drelva.
std::optional<std::string> noted_reason(const std::filesystem::path& note_path) {
  auto note = read_file(note_path);
  if (!note) return std::nullopt;
  auto newline = note->find('\n');
  if (newline == std::string::npos) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(note->c_str(), &end, 10);
  if (end != note->c_str() + newline || !runs_drelva(pid)) return std::nullopt;
  std::string reason = note->substr(newline + 1);
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}

// Only a private folder of ours holds the socket: a command (perhaps with a file's text) is
// never sent to whatever a link points at.
bool run_folder_is_ours(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

Step<int> connect_to_app(const std::filesystem::path& data_dir) {
  auto path = command_socket_path(data_dir);
  auto unreachable = [&] {
    if (auto reason = noted_reason(command_status_path(data_dir)))
      return invoke_error(fmt::format("Drelva is running, but its command channel is unavailable: {}", *reason));
    // The data folder's lock shows a running Drelva whose socket (or run folder) was removed.
    if (folder_marked_in_use(data_dir))
      return invoke_error(fmt::format(
          "Drelva is running for {}, but its command channel {} is gone - restart Drelva to make it again.",
          data_dir.string(), path.string()));
    return invoke_error(fmt::format("Drelva isn't running for {} - start it first.", data_dir.string()));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path) || !run_folder_is_ours(path.parent_path())) return unreachable();
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return invoke_error(errno_text());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return unreachable();
  }
  return fd;
}

// Whether the application still takes connections on its socket. A dying one may hold its
// listening socket a moment after the reply's connection ended, so a connection it takes then is
// watched: it ends when that socket goes, while a running application holds it open, waiting for
// a line.
bool app_answers(const std::filesystem::path& data_dir) {
  constexpr int kGoneWithinMs = 1000;
  auto fd = connect_to_app(data_dir);
  if (!fd) return false;
  pollfd watch{*fd, POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&watch, 1, kGoneWithinMs);
  while (ready < 0 && errno == EINTR);
  ::close(*fd);
  return ready == 0;
}

// Whether a Drelva holds the data folder. A killed one's mark goes as the system closes its
// files, which may be just after its sockets: a mark still there is given a moment to go.
bool folder_held(const std::filesystem::path& data_dir) {
  constexpr auto kReleasedWithin = std::chrono::seconds(1);
  constexpr auto kLookAgainAfter = std::chrono::milliseconds(20);
  const auto end = std::chrono::steady_clock::now() + kReleasedWithin;
  while (folder_marked_in_use(data_dir)) {
    if (std::chrono::steady_clock::now() >= end) return true;
    std::this_thread::sleep_for(kLookAgainAfter);
  }
  return false;
}

// Sends the line and gives the reply to `reader` as it arrives. A reply is whole once its
// newline came; a connection that ends before, with the application gone and no Drelva holding
// the folder, is a Drelva that stopped (killed, crashed, quit) before it answered, not a reply
// that can't be read. One that still holds the folder did not stop, whatever its channel does.
Step<void> exchange_lines(int fd, const std::string& line, ReplyReader& reader,
                          const std::filesystem::path& data_dir) {
  // A failed send is not the end: the application may have answered already (a line too long).
  (void)send_all(fd, line);
  constexpr std::size_t kPiece = std::size_t{256} * 1024;
  std::vector<char> buffer(kPiece);
  bool got = false;
  char last = 0;
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Refused before the whole line was read: the reply came, then the reset.
      if (errno == ECONNRESET) break;
      return invoke_error(fmt::format("Couldn't read Drelva's reply: {}", errno_text()));
    }
    if (n == 0) break;
    got = true;
    last = buffer[static_cast<std::size_t>(n) - 1];
    TRY(reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  if (last == '\n') return {};
  if (!app_answers(data_dir) && !folder_held(data_dir)) return invoke_error(kStoppedBeforeReply);
  if (!got) return invoke_error("Drelva closed the connection without a reply.");
  return {};
}

// The temporary `invoke` is writing for a saved file, removed when a signal ends `invoke` before
// the rename (Ctrl-C, SIGTERM, a script's `timeout`), so an interrupted save leaves nothing
// beside the file. Plain storage: the handler may only read it.
char g_temporary[PATH_MAX];
std::atomic<bool> g_writing_temporary{false};

extern "C" void remove_temporary_and_end(int sig) {
  if (g_writing_temporary.load()) ::unlink(g_temporary);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void note_temporary(const std::filesystem::path& path) {
  if (path.native().size() >= sizeof g_temporary) return;
  static const bool installed = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      // A signal the caller ignores (a background job) stays ignored.
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = remove_temporary_and_end;
      sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
  g_writing_temporary = false;
  std::memcpy(g_temporary, path.c_str(), path.native().size() + 1);
  g_writing_temporary = true;
}

// Where a result goes, as it arrives or whole: printed, or to the saved file `invoke` writes (a
// descriptor where it stands, else through a temporary sibling that replaces the file at the
// end, so a reply cut short leaves the file as it was; nowhere for /dev/null).
class ResultOutput {
 public:
  explicit ResultOutput(const NamedFile* file) : file_(file) {}

  Step<void> write(std::string_view data) {
    if (!file_) {
      if (auto written = write_all(STDOUT_FILENO, data); !written)
        return invoke_error(fmt::format("Couldn't write standard output: {}", written.error()));
      return {};
    }
    if (file_->discard) return {};
    if (file_->target.descriptor) {
      if (auto written = write_all(*file_->target.descriptor, data); !written)
        return invoke_error(file_failure(FileUse::Write, file_->shown, written.error()));
      return {};
    }
    if (!saved_) begin_saved();
    if (!saved_) return invoke_error(std::move(begin_error_));
    return saved_->write(data);
  }

  Step<void> finish() {
    if (!file_) return write("\n");
    if (file_->discard || file_->target.descriptor) return {};
    if (!saved_) begin_saved();  // an empty text
    if (!saved_) return invoke_error(std::move(begin_error_));
    auto done = saved_->commit();
    g_writing_temporary = false;
    return done;
  }

  ~ResultOutput() {
    saved_.reset();
    g_writing_temporary = false;
  }
  ResultOutput(const ResultOutput&) = delete;
  ResultOutput& operator=(const ResultOutput&) = delete;

 private:
  void begin_saved() {
    auto begun = SavedFileWriter::begin(file_->absolute, file_->shown);
    if (!begun) {
      begin_error_ = std::move(begun.error());
      return;
    }
    saved_.emplace(std::move(*begun));
    note_temporary(saved_->temporary());
  }

  const NamedFile* file_;
  std::optional<SavedFileWriter> saved_;
  std::string begin_error_;
};

// Takes a result's pieces as they are read and writes them out on a thread of its own, so the
// reply is read as fast as it comes whatever the output's pace (a pager, a slow pipe): the
// channel cuts off a client that takes nothing for a few seconds. What the output has not taken
// yet waits here, never more than the result itself.
class PacedOutput {
 public:
  explicit PacedOutput(ResultOutput& output) : output_(output), thread_([this] { run(); }) {}
  // A result given up: what waits is dropped.
  ~PacedOutput() {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
    }
    close();
  }
  PacedOutput(const PacedOutput&) = delete;
  PacedOutput& operator=(const PacedOutput&) = delete;

  // The output's failure, once one came, ends the reading.
  Step<void> write(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (failed_) return invoke_error(*failed_);
    queue_.emplace_back(data);
    changed_.notify_one();
    return {};
  }

  // Once the output took all of it.
  Step<void> drain() {
    close();
    if (failed_) return invoke_error(*failed_);
    return {};
  }

 private:
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    auto fail = [&](std::string text) {
      std::lock_guard lock(mutex_);
      failed_ = std::move(text);
      queue_.clear();
    };
    try {
      while (true) {
        std::string piece;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
          if (queue_.empty()) return;
          piece = std::move(queue_.front());
          queue_.pop_front();
        }
        if (auto written = output_.write(piece); !written) return fail(std::move(written.error()));
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  ResultOutput& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::optional<std::string> failed_;  // set under mutex_, read after the thread ended
  std::thread thread_;
};

// The exit status of a call that reached the application, or the text of why it did not.
Step<int> invoke(const Request& request, std::span<const CommandSpec> commands) {
  auto call = TRY(build_call(request, find_spec(commands, request.command)));
  auto data_dir =
      TRY_MAP(app_data_dir(), [](const std::string& text) { return "Couldn't find the data folder: " + text; });

  int fd = TRY(connect_to_app(data_dir));
  // A text result goes out as it arrives: to the saved file when `invoke` writes it (or the
  // application predates "out" and answers the result), else printed as JSON.
  const NamedFile* out_file = call.out ? &*call.out : nullptr;
  ResultOutput output(out_file);
  std::optional<PacedOutput> paced;
  ReplyReader reader(out_file ? ReplyReader::Form::Text : ReplyReader::Form::Json, [&](std::string_view piece) {
    if (!paced) paced.emplace(output);
    return paced->write(piece);
  });
  auto replied = exchange_lines(fd, call.line, reader, data_dir);
  ::close(fd);
  call.line = std::string();
  TRY(std::move(replied));
  // Read after the reply: a switch that brought the API up has removed the note by then.
  if (auto reason = noted_reason(api_status_path(data_dir)))
    std::fprintf(stderr, "Drelva is running, but its local API isn't serving: %s\n", reason->c_str());
  if (TRY(reader.finish())) {
    if (paced) TRY(paced->drain());
    // The command stopped after part of its text: a file is left as it was.
    if (const auto& why = reader.stopped()) {
      std::fprintf(stderr, "%s\n", why->c_str());
      return kCommandFailed;
    }
    TRY(output.finish());
    return kSucceeded;
  }
  const std::string reply_text = std::move(reader.kept());
  auto reply = parse_ojson_strict(reply_text);
  if (!reply || !reply->is_object() || reply->size() != 1) return invoke_error(kUnreadableReply);
  if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
    // A slip in the command line, told as `invoke`'s own.
    if (*error == fmt::format(kNoSuchCommandReply, request.command))
      return invoke_error(no_such_command(request.command));
    std::fprintf(stderr, "%s\n", error->get_ref<const std::string&>().c_str());
    return kCommandFailed;
  }
  // A picked or saved file the application couldn't read or write.
  if (auto error = reply->find("file_error"); error != reply->end() && error->is_string())
    return invoke_error(as_written(error->get<std::string>(), call.sent));
  // The application wrote the result to the file.
  if (call.out && !call.out->here && reply->contains("written")) return kSucceeded;
  auto ok = reply->find("ok");
  if (ok == reply->end()) return invoke_error(kUnreadableReply);
  // A saved file only `invoke` can open, or an application started before this `invoke` (it
  // answers the result): written here.
  if (call.out) {
    TRY(output.write(ok->is_string() ? ok->get_ref<const std::string&>() : dump_json(*ok)));
    TRY(output.finish());
    return kSucceeded;
  }
  std::string out = dump_json(*ok) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return kSucceeded;
}

// The commands, one line each, for `drelva invoke --help`.
std::string command_list(std::span<const CommandSpec> commands) {
  std::size_t width = 0;
  for (const auto& command : commands) width = std::max(width, command.name.size());
  std::string out;
  for (const auto& command : commands) out += fmt::format("  {:<{}}  {}\n", command.name, width, command.summary);
  return out;
}

int run(int argc, char** argv, std::span<const CommandSpec> commands) {
  auto request = parse_command_line(argc, argv);
  if (request && request->kind == Request::Kind::Help) {
    std::printf("%s\n       drelva invoke --help | --version\n\ncommands:\n%s", kUsage, command_list(commands).c_str());
    return kSucceeded;
  }
  if (request && request->kind == Request::Kind::Version) {
    std::printf("drelva %s\n", DRELVA_VERSION);
    return kSucceeded;
  }
  auto status = request ? invoke(*request, commands) : Step<int>(std::unexpected(std::move(request.error())));
  if (status) return *status;
  std::fprintf(stderr, "%s\n", status.error().c_str());
  return kInvokeFailed;
}

}  // namespace

int invoke_main(int argc, char** argv, std::span<const CommandSpec> commands) {
  try {
    return run(argc, argv, commands);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kInvokeFailed;
  }
}

}  // namespace drelva::platform
