/*
 * Turns a chat history into one answer, either from a local Ollama model or from a cloud provider
 * with the user's own key. For the cloud, generate_reply loads the key, provider_request builds
 * the HTTP request, cloud_call sends it with retries, and read_provider_reply checks the JSON and
 * picks the answer. The provider's name selects the branch at each of these steps, so a new
 * provider has to be added to all of them. The key and the request's header values are overwritten
 * when the call ends, whichever way it ends.
 */
#include "ai/ai_providers.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ai/api_keys.h"
#include "ai/ollama_models.h"
#include "util/crypto.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/url.h"
#include "domain/state.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::ai {

namespace {

// Used when DRELVA_PROVIDER_TIMEOUT_MS gives no value. It is set on the request, which each
// attempt sends again, so it isn't a limit for all attempts together.
constexpr auto kProviderTimeout = std::chrono::seconds(60);
// Counts the first try, so there are at most two retries.
constexpr int kAttempts = 3;

// Gives provider and network failures one error kind, BadRequest, with a text meant for the user.
AppError failure(std::string text) { return AppError::bad_request(std::move(text)); }

std::string base_from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is unset, empty or only white space gives the fallback. Trailing slashes are
  // then dropped, because callers append paths that begin with one: "host/v1//" becomes "host/v1".
  std::string base = v && !trim_ws(v).empty() ? std::string(trim_ws(v)) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& s) {
  // Must come before clear(), after which size() is 0. A plain memset could be removed by the
  // compiler as a write nobody reads; OPENSSL_cleanse is made to stay.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Cleans up in its destructor, so early returns are covered too. It only refers to the key and the
// request, and both must outlive it. The request stays null until one has been built.
struct KeyWiper {
  std::string& key;
  net::Request* request = nullptr;
  ~KeyWiper() {
    wipe(key);
    // All header values are wiped, so this needn't know which header the provider uses for its
    // key.
    if (request)
      for (auto& [_, v] : request->headers) wipe(v);
  }
};

// The JSON tree form of the messages, which ollama_chat takes; the cloud requests write the same
// two members as text.
ojson role_content_messages(const std::vector<ProviderMessage>& history) {
  ojson messages = ojson::array();
  for (const auto& m : history) {
    ojson o = ojson::object();
    o["role"] = m.role;
    o["content"] = m.content;
    messages.push_back(std::move(o));
  }
  return messages;
}

// ---- request bodies, written straight into one string: a long history is sent on every turn,
// and a JSON tree of it costs an allocation per member. The bytes are those dump_json writes. ----

size_t history_bytes(const std::vector<ProviderMessage>& history) {
  // Only an estimate for reserve: 64 bytes for the surrounding object, and for each message its
  // text, an eighth more for escapes and 48 for the member names. One message of 800 bytes gives
  // 64 + 800 + 100 + 48 = 1012. A text with more escapes just makes the string grow.
  size_t n = 64;
  for (const auto& m : history) n += m.content.size() + m.content.size() / 8 + 48;
  return n;
}

// {"role":..,"content":..} for each message (OpenAI, Anthropic).
void append_role_content(std::string& out, const std::vector<ProviderMessage>& history) {
  out += '[';
  for (size_t i = 0; i < history.size(); ++i) {
    // The comma belongs to the start of every message but the first, so an empty history gives a
    // valid empty array.
    out += i ? ",{\"role\":" : "{\"role\":";
    append_json_string(out, history[i].role);
    out += ",\"content\":";
    append_json_string(out, history[i].content);
    out += '}';
  }
  out += ']';
}

// Gemini's contents: the assistant is "model", each text one part.
void append_gemini_contents(std::string& out, const std::vector<ProviderMessage>& history) {
  out += '[';
  for (size_t i = 0; i < history.size(); ++i) {
    out += i ? ",{\"role\":" : "{\"role\":";
    // Any role other than "assistant" is sent as "user". Both are fixed words, so they need no
    // escaping.
    out += history[i].role == "assistant" ? "\"model\"" : "\"user\"";
    out += ",\"parts\":[{\"text\":";
    append_json_string(out, history[i].content);
    out += "}]}";
  }
  out += ']';
}

// Call it once for a request: the header is appended, not replaced.
void set_json_body(net::Request& req, std::string body) {
  req.body = std::move(body);
  req.headers.emplace_back("content-type", "application/json");
}

// ---- strict reply records: a missing required member or any wrong type (null included) makes
// the reply unreadable ----

const char* type_name(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    // The JSON library has separate types for signed, unsigned and floating-point numbers; all of
    // them end up here.
    default: return "a number";
  }
}

// Walks a reply and keeps the first error it meets, with the path where it happened; later errors
// don't overwrite it. The path is built by the callers, starting from "$".
struct Reader {
  std::string error;
  // The member `name` of object `o` at `where`; nullptr (and an error when required) when absent.
  const json* member(const json& o, const char* name, const std::string& where, bool required) {
    auto it = o.find(name);
    if (it == o.end()) {
      if (required && error.empty()) error = fmt::format("missing field `{}` at `{}`", name, where);
      return nullptr;
    }
    return &*it;
  }
  // A null where a string belongs gives, for example: invalid type: null, expected a string at
  // `$.choices[0].message.content`.
  bool expect(const json& j, json::value_t t, const char* wanted, const std::string& where) {
    if (j.type() == t) return true;
    if (error.empty()) error = fmt::format("invalid type: {}, expected {} at `{}`", type_name(j), wanted, where);
    return false;
  }
  // A null result means absent or of the wrong type. For a member that isn't required, only
  // `error` tells the two apart, since absence alone records nothing.
  const json* object(const json& o, const char* name, const std::string& where, bool required) {
    const json* m = member(o, name, where, required);
    if (!m || !expect(*m, json::value_t::object, "an object", where + "." + name)) return nullptr;
    return m;
  }
  const json* array(const json& o, const char* name, const std::string& where, bool required) {
    const json* m = member(o, name, where, required);
    if (!m || !expect(*m, json::value_t::array, "an array", where + "." + name)) return nullptr;
    return m;
  }
  std::optional<std::string> string(const json& o, const char* name, const std::string& where, bool required) {
    const json* m = member(o, name, where, required);
    // An absent optional string reads as empty, so nullopt means failure in both modes. A member
    // that is present but null isn't absent and fails the type check below.
    if (!m) return required ? std::nullopt : std::optional<std::string>("");
    if (!expect(*m, json::value_t::string, "a string", where + "." + name)) return std::nullopt;
    return m->get<std::string>();
  }
};

Result<json> parse_body(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(failure(fmt::format("failed to parse provider response: {}", parsed.error().plain)));
  return std::move(*parsed);
}

// Call it only after a Reader check has failed, as its error text becomes the message.
AppError unreadable(const Reader& r) {
  return failure(fmt::format("failed to parse provider response: {}", r.error));
}

// OpenAiCompatibleResponse: every choice must be readable, then the first one answers.
Result<std::string> read_openai(const json& j) {
  Reader r;
  if (!r.expect(j, json::value_t::object, "an object", "$")) return fail(unreadable(r));
  const json* choices = r.array(j, "choices", "$", true);
  if (!choices) return fail(unreadable(r));
  std::vector<std::string> answers;
  // A malformed later choice fails the whole reply, even if the first one was readable.
  for (size_t i = 0; i < choices->size(); ++i) {
    std::string at = fmt::format("$.choices[{}]", i);
    const json& c = (*choices)[i];
    if (!r.expect(c, json::value_t::object, "an object", at)) return fail(unreadable(r));
    const json* msg = r.object(c, "message", at, true);
    if (!msg) return fail(unreadable(r));
    auto content = r.string(*msg, "content", at + ".message", true);
    if (!content) return fail(unreadable(r));
    answers.push_back(std::move(*content));
  }
  // An empty array has the right type and passes the checks above, so it needs an error of its
  // own.
  if (answers.empty()) return fail(failure("provider returned no choices"));
  return std::move(answers.front());
}

Result<std::string> read_anthropic(const json& j) {
  Reader r;
  if (!r.expect(j, json::value_t::object, "an object", "$")) return fail(unreadable(r));
  const json* content = r.array(j, "content", "$", true);
  if (!content) return fail(unreadable(r));
  std::vector<std::string> texts;
  for (size_t i = 0; i < content->size(); ++i) {
    std::string at = fmt::format("$.content[{}]", i);
    const json& b = (*content)[i];
    if (!r.expect(b, json::value_t::object, "an object", at)) return fail(unreadable(r));
    // The text is optional here: a block without it counts as an empty string and keeps its place
    // in the list, so the first block is the answer either way.
    auto text = r.string(b, "text", at, false);
    if (!text) return fail(unreadable(r));
    texts.push_back(std::move(*text));
  }
  if (texts.empty()) return fail(failure("provider returned no content"));
  return std::move(texts.front());
}

Result<std::string> read_gemini(const json& j) {
  Reader r;
  if (!r.expect(j, json::value_t::object, "an object", "$")) return fail(unreadable(r));
  const json* candidates = r.array(j, "candidates", "$", true);
  if (!candidates) return fail(unreadable(r));
  // Empty until the first candidate has been read, which keeps "no candidates" apart from "a first
  // candidate without parts".
  std::optional<std::vector<std::string>> first_parts;
  for (size_t i = 0; i < candidates->size(); ++i) {
    std::string at = fmt::format("$.candidates[{}]", i);
    const json& c = (*candidates)[i];
    if (!r.expect(c, json::value_t::object, "an object", at)) return fail(unreadable(r));
    const json* content = r.object(c, "content", at, true);
    if (!content) return fail(unreadable(r));
    std::vector<std::string> texts;
    // A candidate may leave out its parts, but if they are present they must be an array.
    if (content->contains("parts")) {
      const json* parts = r.array(*content, "parts", at + ".content", true);
      if (!parts) return fail(unreadable(r));
      for (size_t k = 0; k < parts->size(); ++k) {
        std::string pat = fmt::format("{}.content.parts[{}]", at, k);
        const json& p = (*parts)[k];
        if (!r.expect(p, json::value_t::object, "an object", pat)) return fail(unreadable(r));
        auto text = r.string(p, "text", pat, false);
        if (!text) return fail(unreadable(r));
        texts.push_back(std::move(*text));
      }
    }
    // Set once, even to an empty list, so a later candidate never stands in for the first. If the
    // first has no parts and the second says "Hi", the reply still fails with "provider returned
    // no content".
    if (!first_parts) first_parts = std::move(texts);
  }
  if (!first_parts || first_parts->empty()) return fail(failure("provider returned no content"));
  return std::move(first_parts->front());
}

// Waits `d` unless a stop is requested first.
void pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies the condition variable and the predicate is always false, so the wait ends
  // only when the time is up or a stop is requested.
  cv.wait_for(lock, stop, d, [] { return false; });
}

// Too many requests and server errors may pass with time; other statuses, such as 401 or 404,
// would most likely come back the same.
bool retryable(long status) { return status == 429 || (status >= 500 && status <= 599); }

// The key travels in a header, so plain http is for a server on this machine only.
bool key_may_travel_to(std::string_view url) {
  if (ascii_lower(url.substr(0, 8)) == "https://") return true;
  // The whole host is compared, not its beginning, so a longer name that merely starts with
  // "localhost" doesn't pass. The scheme may be in any letter case.
  auto host = net::url_host(url);
  return ascii_lower(url.substr(0, 7)) == "http://" &&
         (host == "127.0.0.1" || ascii_lower(host) == "localhost" || host == "[::1]" || host == "::1");
}

// Sends the request up to kAttempts times and judges only the last outcome. A transport error, a
// redirect and any other unsuccessful status each get their own message.
Result<std::string> cloud_call(net::Request& req, std::string_view provider, std::stop_token stop) {
  // Checked before the first send, because the base address comes from the environment and the
  // request already carries the key.
  if (!key_may_travel_to(req.url))
    return fail(failure(
        "the provider's base address must be https (plain http only to 127.0.0.1 or localhost) - check the base "
        "address setting"));
  req.timeout = net::env_milliseconds("DRELVA_PROVIDER_TIMEOUT_MS").value_or(kProviderTimeout);
  req.max_reply_bytes = net::kDefaultReplyCap;
  // A key goes to the configured address only: a provider that redirects is a wrong setting (or
  // a hostile host), never something to follow with the key.
  req.redirects = net::RedirectRule::None;
  req.stop = stop;
  net::SendResult outcome;
  for (int n = 1; n <= kAttempts; ++n) {
    // An outcome without a value is a transport error; any HTTP status, 500 included, is a value.
    outcome = net::send(req);
    // A call the application's stop aborted is not tried again.
    bool again = outcome ? retryable(outcome->status) : outcome.error().kind != net::TransportError::Kind::Aborted;
    // Leaving here keeps the last outcome, so after the third 503 the user sees that status and
    // its body.
    if (!again || n == kAttempts || stop.stop_requested()) break;
    // The wait doubles: 500 << 0 is 500 ms after the first attempt and 500 << 1 is 1000 ms after
    // the second. After the third the loop has already ended.
    pause(std::chrono::milliseconds(500 << (n - 1)), stop);
  }
  if (!outcome) return fail(failure(fmt::format("request failed: {}", outcome.error().message)));
  if (!outcome->success()) {
    int status = static_cast<int>(outcome->status);
    // Redirects aren't followed, so a 3xx arrives here as the final status.
    if (status >= 300 && status <= 399)
      return fail(failure(fmt::format(
          "provider returned {} {}: the provider's address redirects elsewhere - check the base address setting",
          status, reason_phrase(status))));
    // The provider's own body is passed on, since it usually says what was wrong with the key or
    // the model.
    return fail(failure(fmt::format("provider returned {} {}: {}", status, reason_phrase(status), outcome->body)));
  }
  return read_provider_reply(provider, outcome->body);
}

// Needs no key and no provider name; without a model it uses the local default.
Result<std::string> local_reply(const AppState& st, const std::optional<std::string>& model,
                                const std::vector<ProviderMessage>& history, std::stop_token) {
  return TRY_MAP(ollama_chat(st, model.value_or(kLocalDefaultModel), role_content_messages(history)), failure);
}

}  // namespace

// The environment is read on each call. This base already ends in the API version, while for the
// other two provider_request adds the version to the path.
std::string openai_base_url() { return base_from_env("DRELVA_OPENAI_BASE_URL", "https://api.openai.com/v1"); }
std::string anthropic_base_url() { return base_from_env("DRELVA_ANTHROPIC_BASE_URL", "https://api.anthropic.com"); }
std::string gemini_base_url() {
  return base_from_env("DRELVA_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com");
}

// Gives nullopt for a provider it doesn't know. The returned request holds a copy of the key in a
// header, so whoever receives it has to wipe that too.
std::optional<net::Request> provider_request(std::string_view provider, std::string_view key, std::string_view model,
                                             const std::vector<ProviderMessage>& history) {
  if (provider == "openai") {
    net::Request req("POST", openai_base_url() + "/chat/completions");
    std::string body;
    body.reserve(history_bytes(history));
    body += "{\"model\":";
    append_json_string(body, model);
    body += ",\"messages\":";
    append_role_content(body, history);
    body += '}';
    set_json_body(req, std::move(body));
    req.credential("authorization", "Bearer " + std::string(key));
    return req;
  }
  if (provider == "anthropic") {
    net::Request req("POST", anthropic_base_url() + "/v1/messages");
    std::string body;
    body.reserve(history_bytes(history));
    body += "{\"model\":";
    append_json_string(body, model);
    // Anthropic's API requires max_tokens in every request, so it can't be left out; it also caps
    // the length of the answer.
    body += ",\"max_tokens\":4096,\"messages\":";
    append_role_content(body, history);
    body += '}';
    set_json_body(req, std::move(body));
    req.credential("x-api-key", std::string(key)).header("anthropic-version", "2023-06-01");
    return req;
  }
  if (provider == "gemini") {
    // The key goes in a header, never in the URL; the model is one path segment.
    net::Request req("POST", gemini_base_url() + "/v1beta/models/" + net::path_segment(model) + ":generateContent");
    std::string body;
    body.reserve(history_bytes(history));
    // The model isn't in this body, because Gemini takes it from the path.
    body += "{\"contents\":";
    append_gemini_contents(body, history);
    body += '}';
    set_json_body(req, std::move(body));
    req.credential("x-goog-api-key", std::string(key));
    return req;
  }
  return std::nullopt;
}

// Any name other than the first two is read as Gemini, so the caller must have settled that the
// provider is known.
Result<std::string> read_provider_reply(std::string_view provider, std::string_view body) {
  auto j = TRY(parse_body(body));
  if (provider == "openai") return read_openai(j);
  if (provider == "anthropic") return read_anthropic(j);
  return read_gemini(j);
}

Result<std::string> generate_reply(const AppState& st, std::string_view user_id, std::string_view mode,
                                   const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                   const std::vector<ProviderMessage>& history, std::stop_token stop) {
  // Comes before the provider checks, as local mode needs neither a provider nor a key.
  if (mode == "local") return local_reply(st, model, history, stop);
  if (mode != "byok") return fail(failure(fmt::format("unknown mode: {}", mode)));
  if (!provider) return fail(failure("no provider selected - pick one in this widget's settings"));
  std::optional<net::Request> req;  // declared first: the wiper below goes before it
  std::string key = TRY(load_api_key(st, user_id, *provider));
  // Created directly after the key, so that the unknown-provider return below wipes it as well.
  KeyWiper wiper{key};
  // Also serves as the check that the provider is known: no default model means no such provider.
  const char* fallback = *provider == "openai"      ? kOpenAiDefaultModel
                         : *provider == "anthropic" ? kAnthropicDefaultModel
                         : *provider == "gemini"    ? kGeminiDefaultModel
                                                    : nullptr;
  if (!fallback) return fail(failure(fmt::format("unknown provider: {}", *provider)));
  // The names accepted above must be the ones provider_request knows, because the next line
  // dereferences the result without a test.
  req = provider_request(*provider, key, model.value_or(fallback), history);
  // Set only after the assignment, when there is a request to point to; req must not be reset or
  // replaced from here on.
  wiper.request = &*req;
  return cloud_call(*req, *provider, stop);
}

}  // namespace drelva::ai
