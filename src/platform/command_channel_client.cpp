// `drelva invoke`: the client side of the command channel. It writes no log output, opens no
// database and waits as long as the command runs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/command_channel.h"
#include "platform/command_files.h"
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

// A step of the client answers its value or the text `invoke` prints before it exits with 2.
template <typename T>
using Step = std::expected<T, std::string>;

std::unexpected<std::string> invoke_error(std::string text) { return std::unexpected(std::move(text)); }

struct Request {
  std::string command;
  std::optional<std::string> args_text;
  std::vector<std::pair<std::string, std::string>> arg_files;  // name, path
  std::optional<std::string> out;
};

Step<Request> parse_command_line(int argc, char** argv) {
  Request request;
  std::vector<std::string> positional;
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--arg-file" || word == "--out") {
      if (i + 1 >= argc) return invoke_error(fmt::format("{} needs a value\n{}", word, kUsage));
      std::string value = argv[++i];
      if (word == "--out") {
        request.out = value;
        continue;
      }
      auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
        return invoke_error(fmt::format("--arg-file takes NAME=PATH, not \"{}\"\n{}", value, kUsage));
      request.arg_files.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      continue;
    }
    positional.emplace_back(word);
  }
  if (positional.empty() || positional.size() > 2) return invoke_error(kUsage);
  request.command = positional[0];
  if (positional.size() == 2) request.args_text = positional[1];
  return request;
}

// A stream (standard input, a pipe) up to one byte past the line's cap: more is refused unread.
// `what` names it in the error.
Step<std::string> read_stream(int fd, std::string_view what) {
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
  return invoke_error(kTooLarge);
}

// Not a regular file (a pipe as `<(command)` makes, a device): read here, as before, and carried
// in the line; the application opens only regular files.
Step<std::optional<std::string>> read_if_not_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return invoke_error(fmt::format("Couldn't read {}: {}", path.string(), errno_text()));
  auto bytes = TRY(read_stream(fd.get(), path.string()));
  return utf8_lossy(bytes);
}

Step<std::filesystem::path> absolute_path(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return invoke_error(fmt::format("Couldn't find {}: {}", path, ec.message()));
  return absolute;
}

// The call's line. Picked files and the saved file travel as paths the application opens
// itself (platform/command_files.h), checked here first so a bad one fails before the command
// runs.
Step<std::string> build_call(const Request& request) {
  std::string text = "{}";
  if (request.args_text)
    text = *request.args_text == "-" ? TRY(read_stream(STDIN_FILENO, "ARGS")) : *request.args_text;
  // Not even read as JSON: the application would refuse the line anyway.
  if (text.size() > kMaxCommandLine) return invoke_error(kTooLarge);
  auto parsed = parse_json_strict(text);
  if (!parsed) return invoke_error(fmt::format("ARGS isn't valid JSON: {}", parsed.error().plain));
  if (!parsed->is_object()) return invoke_error("ARGS must be a JSON object.");
  text = std::string();

  json call = json::object();
  call["command"] = request.command;
  call["args"] = std::move(*parsed);
  if (!request.arg_files.empty()) {
    json files = json::object();
    for (const auto& [name, path] : request.arg_files) {
      auto absolute = TRY(absolute_path(path));
      if (auto piped = TRY(read_if_not_regular(absolute))) {
        call["args"][name] = std::move(*piped);
        files.erase(name);
        continue;
      }
      TRY(check_picked_file(absolute));
      files[name] = absolute.string();
    }
    if (!files.empty()) call["arg_files"] = std::move(files);
  }
  if (request.out) {
    auto absolute = TRY(absolute_path(*request.out));
    TRY(saved_file_target(absolute));
    call["out"] = absolute.string();
  }
  std::string line = dump_json(call) + "\n";
  if (line.size() > kMaxCommandLine + 1) return invoke_error(kTooLarge);
  return line;
}

// Whether `pid` runs Drelva: a live process of ours started from a program of our name. A note
// left by a killed process may name a pid reused since (init, any other program).
bool runs_drelva(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  auto theirs = process_executable(static_cast<pid_t>(pid));
  auto ours = process_executable(::getpid());
  return theirs && ours && theirs->filename() == ours->filename();
}

// The reason the running application noted for having no channel; nullopt when there is no
// note or its writer is not a running Drelva.
std::optional<std::string> unavailable_reason(const std::filesystem::path& data_dir) {
  auto note = read_file(command_status_path(data_dir));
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
    if (auto reason = unavailable_reason(data_dir))
      return invoke_error(fmt::format("Drelva is running, but its command channel is unavailable: {}", *reason));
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

Step<std::string> exchange_lines(int fd, const std::string& line) {
  // A failed send is not the end: the application may have answered already (a line too long).
  (void)send_all(fd, line);
  // Read straight into the reply, in steps that grow with it (an export is many megabytes).
  constexpr std::size_t kFirstStep = 65536;
  std::string reply;
  std::size_t used = 0;
  while (true) {
    if (reply.size() - used < kFirstStep) reply.resize(std::max(kFirstStep, reply.size() * 2));
    ssize_t n = ::recv(fd, reply.data() + used, reply.size() - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Refused before the whole line was read: the reply came, then the reset.
      if (errno == ECONNRESET && used > 0) break;
      return invoke_error(fmt::format("Couldn't read Drelva's reply: {}", errno_text()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  reply.resize(used);
  if (reply.empty()) return invoke_error("Drelva closed the connection without a reply.");
  return reply;
}

// The exit status of a call that reached the application, or the text of why it did not.
Step<int> invoke(int argc, char** argv) {
  auto request = TRY(parse_command_line(argc, argv));
  auto line = TRY(build_call(request));
  auto data_dir =
      TRY_MAP(app_data_dir(), [](const std::string& text) { return "Couldn't find the data folder: " + text; });

  int fd = TRY(connect_to_app(data_dir));
  auto replied = exchange_lines(fd, line);
  ::close(fd);
  line = std::string();
  const std::string reply_text = TRY(std::move(replied));
  auto reply = parse_ojson_strict(reply_text);
  if (!reply || !reply->is_object() || reply->size() != 1) return invoke_error("Drelva's reply couldn't be read.");
  if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
    std::fprintf(stderr, "%s\n", error->get_ref<const std::string&>().c_str());
    return kCommandFailed;
  }
  // A picked or saved file the application couldn't read or write.
  if (auto error = reply->find("file_error"); error != reply->end() && error->is_string())
    return invoke_error(error->get<std::string>());
  // The application wrote the result to the file.
  if (request.out && reply->contains("written")) return kSucceeded;
  auto ok = reply->find("ok");
  if (ok == reply->end()) return invoke_error("Drelva's reply couldn't be read.");
  // An application started before this `invoke` answers the result: it is written here.
  if (request.out) {
    TRY(write_saved_file(*request.out, ok->is_string() ? ok->get<std::string>() : dump_json(*ok)));
    return kSucceeded;
  }
  std::string out = dump_json(*ok) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return kSucceeded;
}

int run(int argc, char** argv) {
  auto status = invoke(argc, argv);
  if (status) return *status;
  std::fprintf(stderr, "%s\n", status.error().c_str());
  return kInvokeFailed;
}

}  // namespace

int invoke_main(int argc, char** argv, std::string_view command_list) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::printf("%s\n\ncommands:\n%.*s", kUsage, static_cast<int>(command_list.size()), command_list.data());
    return kSucceeded;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kInvokeFailed;
  }
}

}  // namespace drelva::platform
