/*
 * Relays JSON-RPC lines from standard input to an HTTP endpoint and the replies back to standard
 * output. bridge_main settles the address from the command line or DRELVA_PORT and calls
 * bridge_run, which reads DRELVA_AUTH once and starts one thread per message. Each thread runs
 * forward_message, which posts the line and turns the outcome into at most one output line through
 * the shared Writer, so replies come in the order they finish, not the order of the requests. The
 * strings these threads borrow live in bridge_run, which joins the threads before it returns.
 */
#include "mcp/bridge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http_status.h"
#include "util/base64.h"
#include "util/text.h"

namespace drelva::mcp {
namespace {

// curl's write callback: the body arrives in pieces, each appended to the string set as
// CURLOPT_WRITEDATA. Returning a count other than the one received would make curl end the
// transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Shared by the message threads. The lock covers the text, its newline and the flush, so two
// replies cannot mix within a line; the flush lets a reader on a pipe see a reply at once instead
// of when the buffer fills.
struct Writer {
  std::mutex mutex;
  void line(std::string_view text) {
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

// nullopt means an error for this line has nobody to go to: it is not JSON, not an object (a batch
// array included), or a notification without "id". The `false` makes a parse failure a discarded
// value instead of an exception.
std::optional<json> message_id(const std::string& line) {
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("id");
  if (it == j.end()) return std::nullopt;
  return *it;
}

// What a 2xx reply puts on standard output: the JSON as one line, nothing for an empty body,
// and an error reply for anything that is not JSON (standard output carries JSON-RPC only).
std::optional<std::string> success_line(const std::optional<json>& id, long status, const std::string& body) {
  auto t = trim_ws(body);
  if (t.empty()) return std::nullopt;
  auto parsed = ojson::parse(t, nullptr, false);
  if (parsed.is_discarded())
    return bridge_error_reply(id, fmt::format("Drelva answered {} with a reply that is not JSON", status_text(status)),
                              kInternalErrorCode);
  // In valid JSON a raw line break can only stand between tokens, so dumping the parsed value puts
  // the same JSON on one line. A body already on one line goes out as received, which keeps its
  // number spelling.
  if (t.find_first_of("\r\n") != std::string_view::npos) return parsed.dump();
  return std::string(t);
}

// A sign-in token is a signed token of three dot-separated parts whose header is a JSON object
// naming its algorithm; an MCP token ("drl_...") has no dot. The shape is enough: the bridge
// checks no signature and keeps no secret.
bool looks_like_sign_in_token(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos || std::count(token.begin(), token.end(), '.') != 2) return false;
  auto header = base64url_decode(token.substr(0, dot));
  if (!header) return false;
  auto parsed = json::parse(*header, nullptr, false);
  // A discarded parse is not an object, so a header that is not JSON gives false here.
  return parsed.is_object() && parsed.contains("alg");
}

// What the bridge itself sees wrong in DRELVA_AUTH, said after the application's refusal; empty
// when the value has the right shape (the token may still be unknown or revoked).
std::string auth_problem(const char* setting) {
  constexpr std::string_view kMake = "(make one with POST /api/mcp/tokens)";
  if (!setting || !*setting) return fmt::format("DRELVA_AUTH is not set: set it to \"Bearer \" and an MCP token {}", kMake);
  std::string_view value = setting;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched exactly, case and space included: "bearer x" counts as having none.
  bool bearer = value.starts_with(kScheme);
  if (bearer) value.remove_prefix(kScheme.size());
  bool sign_in = looks_like_sign_in_token(trim_ws(value));
  // Has to come before the plain `!bearer` case, which would also match and would not mention the
  // wrong kind of token.
  if (!bearer && sign_in)
    return fmt::format("DRELVA_AUTH does not begin with \"Bearer \" and holds a sign-in token, not an MCP token {}",
                       kMake);
  if (!bearer) return "DRELVA_AUTH does not begin with \"Bearer \": set it to \"Bearer \" and the MCP token";
  if (sign_in) return fmt::format("DRELVA_AUTH holds a sign-in token, not an MCP token {}", kMake);
  return {};
}

// Runs on a thread of its own with its own curl handle, header list and body. `output` stays
// empty, and nothing is written, when a message without an id fails or a 2xx reply has an empty
// body.
void forward_message(const std::string& endpoint, const std::string& auth, const std::string& auth_hint,
                     Writer& writer, const std::string& line) {
  auto id = message_id(line);
  std::optional<std::string> output;

  CURL* curl = curl_easy_init();
  if (!curl) {
    output = bridge_error_reply(id, "couldn't reach Drelva: out of memory");
  } else {
    std::string body;
    // curl may leave this buffer untouched on an error; starting empty lets the code below tell,
    // and fall back to curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "accept: application/json, text/event-stream");
    // An empty value is sent too ("authorization;" is curl's way to send an empty header).
    std::string auth_header = auth.empty() ? "authorization;" : "authorization: " + auth;
    headers = curl_slist_append(headers, auth_header.c_str());
    // A name with nothing after the colon removes curl's own header: otherwise curl may announce a
    // larger body with "Expect: 100-continue" and wait before sending it.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so `line` must live until the transfer ends. The
    // explicit size below spares curl from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(line.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Several transfers run at once on different threads, and signals are process-wide, so curl is
    // told not to use them.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      long oserr = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &oserr);
      // A refused connection means nothing listens at that address, hence the plain advice. Other
      // connect errors, such as an unreachable network, carry curl's own text.
      if (rc == CURLE_COULDNT_CONNECT && oserr == ECONNREFUSED) {
        output = bridge_error_reply(id, "Drelva isn't running - open the Drelva app, then try again");
      } else {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        output = bridge_error_reply(id, fmt::format("couldn't reach Drelva: {}", text));
      }
    } else {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // Redirects are not followed, so a 3xx goes to the error branch along with 4xx and 5xx.
      if (status >= 200 && status <= 299) {
        output = success_line(id, status, body);
      } else {
        std::string message;
        auto j = json::parse(body, nullptr, false);
        // Prefers the text of a reply like {"error": "..."}; an "error" that is not a string, or a
        // body that is not JSON, leaves just the status to report.
        if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()) {
          message = j["error"].get<std::string>();
        } else {
          message = fmt::format("Drelva answered {}", status_text(status));
        }
        if (status == 401) {
          message += " - set up the Claude app again in Drelva (account menu \u2192 Connect Claude)";
          if (!auth_hint.empty()) message += ". " + auth_hint;
        }
        output = bridge_error_reply(id, message);
      }
    }
    // The handle refers to this list rather than to a copy, so it is freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  if (output) writer.line(*output);
}

}  // namespace

std::optional<unsigned short> parse_local_port(std::string_view text) {
  // "049739" or "00000" is not the number as written: refused like "-0", never read as 49739 or 0.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "80a" leaves `end` short, while "+80",
  // " 80" and "-0" fail at once. "70000" parses but is over 65535, and a number too large for
  // `unsigned` sets `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string local_api_base_url(unsigned short port) {
  return fmt::format("http://127.0.0.1:{}", port == 0 ? kDefaultLocalPort : port);
}

std::expected<unsigned short, std::string> local_port_setting() {
  const char* setting = std::getenv("DRELVA_PORT");
  if (!setting || !*setting) return kDefaultLocalPort;
  if (auto port = parse_local_port(setting)) return *port;
  return std::unexpected(
      fmt::format("DRELVA_PORT is \"{}\", which is not a port: give a whole number from 0 to 65535 with no leading "
                  "zero (0 picks a free one), or unset it for 4000",
                  setting));
}

std::string local_api_base_url() { return local_api_base_url(local_port_setting().value_or(kDefaultLocalPort)); }

namespace {

constexpr const char* kBridgeUsage = R"(usage: drelva mcp-bridge [URL]

Relays MCP JSON-RPC messages, one per line, from standard input to the Drelva application at URL
and writes its replies to standard output; ends when standard input ends.

  URL          the MCP endpoint (default {url}: the port DRELVA_PORT names, else 4000)
  DRELVA_AUTH  the Authorization header sent with every message ("Bearer " and an MCP token,
               made with POST /api/mcp/tokens)
)";

}  // namespace

int bridge_main(int argc, char** argv) {
  // Options count wherever they stand, as `drelva` reads its own; the first one decides.
  std::optional<std::string> url;
  for (int i = 0; i < argc; ++i) {
    std::string_view word = argv[i];
    if (!word.starts_with('-')) {
      // Words after the address are ignored.
      if (!url) url = std::string(word);
      continue;
    }
    if (word == "--help" || word == "-h") {
      std::fputs(fmt::format(kBridgeUsage, fmt::arg("url", local_api_base_url() + "/mcp")).c_str(), stdout);
      return 0;
    }
    if (word == "--version") {
      std::printf("drelva %s\n", DRELVA_VERSION);
      return 0;
    }
    std::fputs(fmt::format("drelva mcp-bridge: unknown option '{}' - see drelva mcp-bridge --help\n", word).c_str(),
               stderr);
    return 2;
  }
  // A given address wins before DRELVA_PORT is read, so a bad value there does not matter.
  if (url) {
    bridge_run(*url);
    return 0;
  }
  auto port = local_port_setting();
  // 0 parses as a valid setting but gives no port to connect to; making it an error here lets both
  // cases leave through the one exit below.
  if (port && *port == 0)
    port = std::unexpected(std::string(
        "DRELVA_PORT is 0: with a port of 0 the address must be given, as in drelva mcp-bridge "
        "http://127.0.0.1:PORT/mcp with the port of Drelva's start-up line"));
  if (!port) {
    std::fputs(fmt::format("drelva mcp-bridge: {}\n", port.error()).c_str(), stderr);
    return 2;
  }
  bridge_run(local_api_base_url(*port) + "/mcp");
  return 0;
}

// For id 7 and the default code the object is
// {"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"..."}}. The id is put back with its
// own type, so a string id stays a string and the client can match it.
std::optional<std::string> bridge_error_reply(const std::optional<json>& id, std::string_view message, int code) {
  if (!id) return std::nullopt;
  ojson o = ojson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = ojson(*id);
  ojson err = ojson::object();
  err["code"] = code;
  err["message"] = std::string(message);
  o["error"] = std::move(err);
  return dump_json(o);
}

void bridge_run(const std::string& endpoint) {
  // Done while no message thread exists yet; otherwise the first curl_easy_init calls would do it,
  // perhaps on several threads at once.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string auth;
  const char* setting = std::getenv("DRELVA_AUTH");
  // A value that is not UTF-8 leaves `auth` empty, and the header is then sent empty.
  if (setting && is_valid_utf8(setting)) auth = setting;
  const std::string auth_hint = auth_problem(setting);
  Writer writer;
  // A jthread joins when destroyed, so dropping a Task waits for its thread. The flag is owned by
  // both the Task and the thread's lambda, so it stays valid for each of them.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Declared after the strings and the Writer the threads hold by reference, so that on an early
  // exit too the tasks are destroyed, and joined, first.
  std::vector<Task> tasks;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Input that is not UTF-8 ends the session as the end of input would; requests in flight still
    // finish below.
    if (!is_valid_utf8(line)) break;
    if (is_blank(line)) continue;
    // Finished requests are reaped so a long session does not keep a thread per message.
    std::erase_if(tasks, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The line is copied into the lambda because the next getline overwrites it.
    tasks.push_back({done, std::jthread([&endpoint, &auth, &auth_hint, &writer, done, msg = line] {
                       forward_message(endpoint, auth, auth_hint, writer, msg);
                       done->store(true);
                     })});
  }
  tasks.clear();  // joins every request still in flight
}

}  // namespace drelva::mcp
