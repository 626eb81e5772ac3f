// `drelva invoke`: the client side of the command channel. It writes no log output, opens no
// database and waits as long as the command runs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/command_channel.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/utf8.h"

namespace drelva::platform {

namespace {

constexpr int kSucceeded = 0;
constexpr int kCommandFailed = 1;
constexpr int kInvokeFailed = 2;

constexpr std::string_view kTextReplyHead = "{\"ok\":\"";

constexpr const char* kUsage = "usage: drelva invoke COMMAND [ARGS] [--arg-file NAME=PATH]... [--out PATH]";

struct InvokeError {
  std::string text;
};

template <typename T>
using Step = std::expected<T, InvokeError>;

std::unexpected<InvokeError> invoke_error(std::string text) { return std::unexpected(InvokeError{std::move(text)}); }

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

Step<json> build_args(const Request& request) {
  std::string text = "{}";
  if (request.args_text) {
    if (*request.args_text == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      text = *request.args_text;
    }
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) return invoke_error(fmt::format("ARGS isn't valid JSON: {}", parsed.error().message));
  if (!parsed->is_object()) return invoke_error("ARGS must be a JSON object.");
  json args = std::move(*parsed);
  for (const auto& [name, path] : request.arg_files) {
    auto bytes = read_file(path);
    if (!bytes) return invoke_error(fmt::format("Couldn't read {}", bytes.error()));
    // As the web interface reads a picked file: invalid UTF-8 becomes U+FFFD.
    args[name] = utf8_lossy(*bytes);
  }
  return args;
}

Step<int> connect_to_app(const std::filesystem::path& data_dir) {
  auto path = command_socket_path(data_dir);
  std::string not_running = fmt::format("Drelva isn't running for {} - start it first.", data_dir.string());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return invoke_error(not_running);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return invoke_error(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return invoke_error(not_running);
  }
  return fd;
}

Step<std::string> exchange_lines(int fd, const std::string& line) {
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;
#endif
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // The application may have answered already (a line too long); read it.
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Read straight into the reply, in steps that grow with it (an export is many megabytes).
  constexpr std::size_t kFirstStep = 65536;
  std::string reply;
  std::size_t used = 0;
  while (true) {
    if (reply.size() - used < kFirstStep) reply.resize(std::max(kFirstStep, reply.size() * 2));
    ssize_t n = ::recv(fd, reply.data() + used, reply.size() - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return invoke_error(fmt::format("Couldn't read Drelva's reply: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  reply.resize(used);
  if (reply.empty()) return invoke_error("Drelva closed the connection without a reply.");
  return reply;
}

int run(int argc, char** argv) {
  auto fail_invoke = [](const InvokeError& e) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    return kInvokeFailed;
  };
  auto request = parse_command_line(argc, argv);
  if (!request) return fail_invoke(request.error());
  auto args = build_args(*request);
  if (!args) return fail_invoke(args.error());
  auto data_dir = app_data_dir();
  if (!data_dir) return fail_invoke({"Couldn't find the data folder: " + data_dir.error()});

  json call = json::object();
  call["command"] = request->command;
  call["args"] = std::move(*args);
  auto fd = connect_to_app(*data_dir);
  if (!fd) return fail_invoke(fd.error());
  auto reply_text = exchange_lines(*fd, dump_json(call) + "\n");
  ::close(*fd);
  if (!reply_text) return fail_invoke(reply_text.error());

  // A text result ({"ok":"..."}, an export file) is read straight from the line: only the
  // string's escapes need decoding, not a JSON tree of the whole reply.
  if (request->out && reply_text->starts_with(kTextReplyHead)) {
    std::size_t end = kTextReplyHead.size() - 1;
    auto text = read_json_string(*reply_text, end);
    std::string_view rest = std::string_view(*reply_text).substr(std::min(end, reply_text->size()));
    if (text && (rest == "}" || rest == "}\n")) {
      if (auto written = atomic_write(*request->out, *text, std::nullopt, 0600); !written)
        return fail_invoke({"Couldn't write " + written.error()});
      return kSucceeded;
    }
  }
  auto reply = parse_ojson_strict(*reply_text);
  if (!reply || !reply->is_object() || reply->size() != 1)
    return fail_invoke({"Drelva's reply couldn't be read."});
  if (auto error = reply->find("error"); error != reply->end() && error->is_string()) {
    std::fprintf(stderr, "%s\n", error->get_ref<const std::string&>().c_str());
    return kCommandFailed;
  }
  auto ok = reply->find("ok");
  if (ok == reply->end()) return fail_invoke({"Drelva's reply couldn't be read."});
  if (request->out) {
    std::string data = ok->is_string() ? ok->get<std::string>() : dump_json(*ok);
    if (auto written = atomic_write(*request->out, data, std::nullopt, 0600); !written)
      return fail_invoke({"Couldn't write " + written.error()});
    return kSucceeded;
  }
  std::string out = dump_json(*ok) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return kSucceeded;
}

}  // namespace

int invoke_main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kInvokeFailed;
  }
}

}  // namespace drelva::platform
