/*
 * Answers model API calls from a queue of scripted replies or, once that is empty, from one stored
 * text wrapped in the JSON shape that the request path calls for. Requests run through answer()
 * while the test calls the other methods, so one mutex guards the queue, the text, the arrival
 * times and the hold state. One condition variable signals both ways: a held request announces
 * itself to the test, and release() wakes the held requests.
 */
#include "support/fake_provider.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace drelva::test {

// server_ is the last member, so the state that answer() uses is built before the server and
// outlives it.
FakeProvider::FakeProvider() : server_([this](const StubRequest& r) { return answer(r); }) {
  // This base includes /v1, while the two below are bare and leave the version to the request
  // path.
  setenv("DRELVA_OPENAI_BASE_URL", (base_url() + "/v1").c_str(), 1);
  setenv("DRELVA_ANTHROPIC_BASE_URL", base_url().c_str(), 1);
  setenv("DRELVA_GEMINI_BASE_URL", base_url().c_str(), 1);
}

FakeProvider::~FakeProvider() {
  // Must come before the members are destroyed: a request still held in answer() would otherwise
  // keep waiting.
  release();
  unsetenv("DRELVA_OPENAI_BASE_URL");
  unsetenv("DRELVA_ANTHROPIC_BASE_URL");
  unsetenv("DRELVA_GEMINI_BASE_URL");
}

void FakeProvider::script(std::vector<StubResponse> replies) {
  std::lock_guard lock(mu_);
  // Replaces whatever is left of an earlier script; an empty vector brings back the default
  // answer.
  script_.assign(replies.begin(), replies.end());
}

void FakeProvider::set_answer(std::string text) {
  std::lock_guard lock(mu_);
  answer_ = std::move(text);
}

void FakeProvider::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeProvider::release() {
  std::lock_guard lock(mu_);
  holding_ = false;
  cv_.notify_all();
}

size_t FakeProvider::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool FakeProvider::wait_for_held(size_t n) {
  std::unique_lock lock(mu_);
  // Counts the requests held right now, not those held so far; false means fewer than `n` after
  // 120 seconds.
  return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return held_ >= n; });
}

std::vector<std::chrono::steady_clock::time_point> FakeProvider::arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

std::string FakeProvider::openai_reply(const std::string& text) {
  nlohmann::ordered_json j = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "gpt-4o-mini"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  return j.dump();
}

std::string FakeProvider::anthropic_reply(const std::string& text) {
  nlohmann::ordered_json j = {{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude-sonnet-5"},
                              {"content", {{{"type", "text"}, {"text", text}}}},
                              {"stop_reason", "end_turn"},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  return j.dump();
}

std::string FakeProvider::gemini_reply(const std::string& text) {
  nlohmann::ordered_json j = {
      {"candidates",
       {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}, {"finishReason", "STOP"}, {"index", 0}}}},
      {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}},
      {"modelVersion", "gemini-flash-latest"}};
  return j.dump();
}

StubResponse FakeProvider::answer(const StubRequest& r) {
  std::unique_lock lock(mu_);
  // Taken before the hold, so the time shows when a request came in, not when it was answered.
  arrivals_.push_back(std::chrono::steady_clock::now());
  if (holding_) {
    ++held_;
    cv_.notify_all();
    // Waiting gives up the mutex, which lets release() and further requests in.
    cv_.wait(lock, [&] { return !holding_; });
    --held_;
  }
  // Read after the hold, so a script set meanwhile applies to held requests too. A scripted reply
  // is used whatever the path.
  if (!script_.empty()) {
    StubResponse out = std::move(script_.front());
    script_.pop_front();
    return out;
  }
  // Without a '?' find() gives npos and the whole target is kept.
  std::string path = r.target.substr(0, r.target.find('?'));
  StubResponse out;
  if (path.ends_with("/chat/completions")) out.body = openai_reply(answer_);
  else if (path.ends_with("/v1/messages")) out.body = anthropic_reply(answer_);
  else if (path.ends_with(":generateContent")) out.body = gemini_reply(answer_);
  else {
    out.status = 404;
    out.body = R"({"error":"no such path"})";
  }
  return out;
}

}  // namespace drelva::test
