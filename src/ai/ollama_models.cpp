/*
 * Talks to the local Ollama server over HTTP to list, pull, warm and delete models and to chat. A
 * pull works in the background: start_ollama_pull publishes a fresh record and starts a thread,
 * which gets the server running, folds the reply's lines into the record and then warms the model,
 * while ollama_pull_progress hands copies to pollers. There is one record, guarded by
 * ollama_pull_mutex, and each pull gets a new generation number. update_progress refuses a writer
 * with an outdated number, so a newer pull takes the record over without waiting for the older
 * one.
 */
#include "ai/ollama_models.h"

#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/ollama_manager.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "domain/state.h"

namespace drelva::ai {

namespace {

constexpr auto kListLimit = std::chrono::seconds(60);
// Warming has the server load the model before it answers, which can take minutes for a large one.
constexpr auto kWarmLimit = std::chrono::seconds(600);
constexpr auto kChatLimit = std::chrono::seconds(300);
// Limits the silence between pieces; a pull as a whole has no fixed duration.
constexpr auto kPullIdleLimit = std::chrono::seconds(600);
constexpr auto kPullConnectLimit = std::chrono::seconds(10);
// Error bodies are read as text for the message; a stream's lines are never collected whole.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Limits the unfinished line that a pull keeps between pieces.
constexpr std::size_t kLineCap = 1024 * 1024;

std::string unreachable(std::string_view why) {
  return fmt::format("couldn't reach local Ollama server - is it running? ({})", why);
}

// Adapters for TRY_MAP, which turn the error of a failed call into the text returned to the
// caller.
std::string unreachable_host(const net::TransportError& error) { return unreachable(error.message); }
std::string unparsable_reply(const JsonParseError& error) {
  return fmt::format("failed to parse Ollama response: {}", error.plain);
}

std::string status_with_reason(long status) {
  return fmt::format("{} {}", status, reason_phrase(static_cast<int>(status)));
}

// A request whose error status is answered "Ollama returned {status}: {body}".
std::expected<void, std::string> post_expecting_success(const std::string& method, const std::string& path,
                                                        const ojson& body, std::chrono::milliseconds limit) {
  net::Request request(method, ollama_base_url() + path);
  request.json(body);
  request.timeout = limit;
  // The body serves only the error text, so the small cap is enough.
  request.max_reply_bytes = kErrorBodyCap;
  auto reply = TRY_MAP(net::send(request), unreachable_host);
  if (!reply.success()) return std::unexpected(fmt::format("Ollama returned {}: {}", status_with_reason(reply.status), reply.body));
  return {};
}

// All members exist from the start, so a poller sees the same shape at every stage; error stays
// null unless the pull fails.
ojson fresh_progress(const std::string& model) {
  ojson record = ojson::object();
  record["model"] = model;
  record["status"] = "starting";
  record["completed"] = 0;
  record["total"] = 0;
  record["done"] = false;
  record["error"] = nullptr;
  return record;
}

// Runs `change` on the record while it still belongs to pull `generation`; false once replaced.
template <typename F>
bool update_progress(const AppState& state, std::uint64_t generation, F&& change) {
  // Held while `change` runs, so `change` must be short and must not take this mutex again.
  std::lock_guard lock(state.ollama_pull_mutex);
  if (state.ollama_pull_generation != generation || !state.ollama_pull_progress) return false;
  change(*state.ollama_pull_progress);
  return true;
}

// What one line of the pull stream says; nullopt for a line that is not an event.
struct PullEvent {
  // An empty number means the event did not carry it, and the record then keeps its earlier value.
  ojson status;
  std::optional<std::int64_t> completed;
  std::optional<std::int64_t> total;
};

std::optional<PullEvent> read_event(std::string_view line) {
  // A repeated member changes nothing here, so the plain parser serves (the strict one is
  // several times slower, and progress lines come by the million).
  auto event = ojson::parse(line, nullptr, false);
  // With exceptions turned off, a parse failure comes back as a discarded value.
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  auto status = event.find("status");
  if (status == event.end() || !status->is_string()) return std::nullopt;
  PullEvent out{*status, std::nullopt, std::nullopt};
  for (auto [name, slot] : {std::pair{"completed", &out.completed}, std::pair{"total", &out.total}}) {
    auto it = event.find(name);
    if (it == event.end() || it->is_null()) continue;
    // A null counts as absent, but any other value that is not an integer rejects the whole line,
    // its status included.
    if (!it->is_number_integer()) return std::nullopt;
    *slot = it->get<std::int64_t>();
  }
  return out;
}

// Folds the complete lines of one piece into the record: the status of the last event, and
// `completed` and `total` of the last events that carry them. Read from the end, so a piece of
// many lines costs about one parse.
void apply_lines(ojson& record, const std::vector<std::string_view>& lines) {
  // For three lines with completed 10 of 100, completed 20 of 100 and a bare "verifying", the walk
  // takes the status from the third and 20 and 100 from the second, and never parses the first.
  std::optional<ojson> status;
  std::optional<std::int64_t> completed, total;
  for (auto line = lines.rbegin(); line != lines.rend() && !(status && completed && total); ++line) {
    auto event = read_event(*line);
    if (!event) continue;
    if (!status) status = event->status;
    if (!completed) completed = event->completed;
    if (!total) total = event->total;
  }
  if (status) record["status"] = *status;
  if (completed) record["completed"] = *completed;
  if (total) record["total"] = *total;
}

std::expected<void, std::string> pull(const std::shared_ptr<const AppState>& state, const std::string& model,
                                      std::uint64_t generation, std::stop_token stop) {
  // May first download the server itself; the record goes on saying "starting" meanwhile.
  if (auto ready = ensure_ollama(*state, stop); !ready) return ready;
  net::Request request("POST", ollama_base_url() + "/api/pull");
  ojson body = ojson::object();
  body["name"] = model;
  body["stream"] = true;
  request.json(body);
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = kPullIdleLimit;
  request.connect_timeout = kPullConnectLimit;
  // The stream of progress lines may grow to any length; pending and error_body have caps of their
  // own.
  request.max_reply_bytes = std::numeric_limits<std::size_t>::max();
  long status = 0;
  std::string error_body;
  std::string pending;
  bool replaced = false;
  std::vector<std::string_view> lines;
  // Error statuses are let through as well, because their body is wanted for the message.
  request.on_head = [&](long s, std::optional<std::uint64_t>) {
    status = s;
    return true;
  };
  request.on_data = [&](std::string_view piece) {
    if (stop.stop_requested()) return false;
    if (status < 200 || status > 299) {
      // With 65,000 bytes held, 536 more fit under the cap of 65,536. The inner min keeps the
      // unsigned subtraction from wrapping.
      error_body.append(piece.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, error_body.size())));
      return true;
    }
    // Pieces break anywhere, even inside a line. The tail after the last newline stays in pending
    // until a later piece completes it.
    pending.append(piece);
    std::size_t start = 0;
    lines.clear();
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n', start)) {
      // The views point into pending, so they must be used before the erase below moves its bytes.
      // Empty lines are left out.
      if (newline > start) lines.emplace_back(pending.data() + start, newline - start);
      start = newline + 1;
    }
    // The piece's events are folded and published once per piece.
    if (!lines.empty() && !update_progress(*state, generation, [&](ojson& record) { apply_lines(record, lines); })) {
      replaced = true;
      return false;
    }
    pending.erase(0, start);
    // Drops the head of an oversized line; what follows up to its newline is read as a line of its
    // own, which read_event skips unless it forms an event.
    if (pending.size() > kLineCap) pending.clear();  // no event line is this long
    return true;
  };
  auto reply = net::send(request);
  // Tested before the reply, because giving way to a newer pull also makes the send fail and is no
  // error.
  if (replaced) return {};
  if (!reply) {
    if (stop.stop_requested()) return std::unexpected(std::string("the application is closing"));
    // A status of 0 means no reply head arrived, so the server was never reached; otherwise the
    // connection broke during the stream.
    if (status == 0) return std::unexpected(unreachable(reply.error().message));
    return std::unexpected(fmt::format("lost connection to Ollama mid-download: {}", reply.error().message));
  }
  if (!reply->success())
    return std::unexpected(fmt::format("Ollama returned {}: {}", status_with_reason(reply->status), error_body));
  // Warming is part of the pull: the record turns to "success" only after it, and its error
  // becomes the pull's error.
  return warm_model(*state, model);
}

// The pull tasks: each on a jthread of its own, ended at exit through its stop token.
struct PullTask {
  // Shared with the thread, which sets it as its last act; the next start_ollama_pull then removes
  // the entry.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

struct PullTasks {
  std::mutex mutex;
  std::list<PullTask> threads;
  ~PullTasks() { stop_all(); }
  void stop_all() {
    // The list is swapped out under the lock and joined outside it, so the lock is not held during
    // the wait. Every thread is asked to stop before the first join, which lets them wind down
    // side by side.
    std::list<PullTask> running;
    {
      std::lock_guard lock(mutex);
      running.swap(threads);
    }
    for (auto& t : running) t.thread.request_stop();
    running.clear();  // joins
  }
};

PullTasks& pull_tasks() {
  // Built on first use and destroyed at exit, where the destructor stops and joins whatever still
  // runs.
  static PullTasks tasks;
  return tasks;
}

}  // namespace

std::expected<ojson, std::string> list_ollama_models(const AppState& state) {
  // A stopped server gives an empty list rather than an error, and listing does not start it.
  if (!ollama_running(state)) return ojson::array();
  net::Request request(ollama_base_url() + "/api/tags");
  request.timeout = kListLimit;
  auto reply = TRY_MAP(net::send(request), unreachable_host);
  if (!reply.success()) return std::unexpected(fmt::format("Ollama returned {}", status_with_reason(reply.status)));
  auto parsed = TRY_MAP(parse_ojson_strict(reply.body), unparsable_reply);
  // One malformed entry fails the whole list; no partial list is returned.
  auto bad = [](std::string why) { return std::unexpected(fmt::format("failed to parse Ollama response: {}", why)); };
  if (!parsed.is_object()) return bad("invalid type, expected a map");
  auto models = parsed.find("models");
  if (models == parsed.end()) return bad("missing field `models`");
  if (!models->is_array()) return bad("models: invalid type, expected a sequence");
  ojson out = ojson::array();
  for (const auto& model : *models) {
    if (!model.is_object()) return bad("invalid type, expected a map");
    auto name = model.find("name");
    auto size = model.find("size");
    if (name == model.end()) return bad("missing field `name`");
    if (size == model.end()) return bad("missing field `size`");
    if (!name->is_string()) return bad("name: invalid type, expected a string");
    if (!size->is_number_integer()) return bad("size: invalid type, expected an integer");
    // Only name and size are passed on; other members of the server's entry are dropped.
    ojson item = ojson::object();
    item["name"] = *name;
    item["size"] = *size;
    out.push_back(std::move(item));
  }
  return out;
}

// Returns the starting record at once and does not wait for the pull; failures show up later in
// the record's error.
ojson start_ollama_pull(const std::shared_ptr<const AppState>& state, const std::string& model) {
  ojson record = fresh_progress(model);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->ollama_pull_mutex);
    // Raising the number and replacing the record under one lock cuts off the older pull: its next
    // update is refused and it ends its stream.
    generation = ++state->ollama_pull_generation;
    state->ollama_pull_progress = record;
  }
  auto& tasks = pull_tasks();
  // Held until the thread is stored in its entry, so stop_all cannot swap out an entry whose
  // thread is not there yet.
  std::lock_guard lock(tasks.mutex);
  std::erase_if(tasks.threads, [](const PullTask& t) { return t.finished->load(); });
  auto& task = tasks.threads.emplace_back();
  // Everything is captured by value: the shared pointer keeps the state alive for as long as the
  // thread needs it.
  task.thread = std::jthread([state, model, generation, finished = task.finished](std::stop_token stop) {
    std::expected<void, std::string> outcome;
    // An exception leaving a thread's function would end the process, so it becomes an ordinary
    // pull error.
    try {
      outcome = pull(state, model, generation, stop);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("the pull failed"));
    }
    // done is set in the same locked step as the result, so no poller sees a finished pull without
    // its outcome. On failure the last status text stays beside the error.
    update_progress(*state, generation, [&](ojson& progress) {
      progress["done"] = true;
      if (outcome) progress["status"] = "success";
      else progress["error"] = outcome.error();
    });
    *finished = true;
  });
  return record;
}

// Null before the first pull; afterwards a copy made under the lock, which later updates do not
// touch.
ojson ollama_pull_progress(const AppState& state) {
  std::lock_guard lock(state.ollama_pull_mutex);
  if (!state.ollama_pull_progress) return nullptr;
  return *state.ollama_pull_progress;
}

std::expected<void, std::string> delete_ollama_model(const AppState& state, const std::string& model) {
  // Unlike a chat, a delete does not start a stopped server.
  if (!ollama_running(state)) return std::unexpected(std::string("Ollama server isn't running"));
  ojson body = ojson::object();
  body["name"] = model;
  return post_expecting_success("DELETE", "/api/delete", body, kListLimit);
}

// A generate request without a prompt only loads the model, and keep_alive holds it in memory for
// 30 minutes. The server must already be running; pull sees to that before it calls this.
std::expected<void, std::string> warm_model(const AppState&, const std::string& model) {
  ojson body = ojson::object();
  body["model"] = model;
  body["keep_alive"] = "30m";
  return post_expecting_success("POST", "/api/generate", body, kWarmLimit);
}

std::expected<std::string, std::string> ollama_chat(const AppState& state, const std::string& model,
                                                    const ojson& messages) {
  // Starts an installed server but does not install a missing one; that error goes back to the
  // caller.
  if (!ollama_running(state)) TRY(start_ollama(state));
  net::Request request("POST", ollama_base_url() + "/api/chat");
  ojson body = ojson::object();
  body["model"] = model;
  // Without streaming the answer arrives as one JSON object, which can be parsed whole.
  body["stream"] = false;
  body["messages"] = messages;
  request.json(body);
  request.timeout = kChatLimit;
  auto reply = TRY_MAP(net::send(request), unreachable_host);
  if (!reply.success()) return std::unexpected(fmt::format("Ollama returned {}: {}", status_with_reason(reply.status), reply.body));
  auto bad = [](std::string_view why) { return std::unexpected(fmt::format("failed to parse Ollama response: {}", why)); };
  auto parsed = TRY_MAP(parse_ojson_strict(reply.body), unparsable_reply);
  // A reply that is not an object is mapped to end(), so it shares the error for a missing
  // `message`.
  auto message = parsed.is_object() ? parsed.find("message") : parsed.end();
  if (message == parsed.end()) return bad("missing field `message`");
  if (!message->is_object()) return bad("message: invalid type, expected a map");
  auto content = message->find("content");
  if (content == message->end()) return bad("message: missing field `content`");
  if (!content->is_string()) return bad("message.content: invalid type, expected a string");
  return content->get<std::string>();
}

// Returns once the threads it took from the list have ended.
void stop_ollama_pulls() { pull_tasks().stop_all(); }

}  // namespace drelva::ai
