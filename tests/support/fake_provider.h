#pragma once
// A stand-in for the three cloud model providers on 127.0.0.1, speaking their wire formats:
// OpenAI chat completions (POST {base}/v1/chat/completions), Anthropic Messages
// (POST {base}/v1/messages) and Gemini generateContent (POST {base}/v1beta/models/M:generateContent).
// Scripted per call: queued replies (status, body, delay) are used in order, then the default
// answer in the format of the path's provider. Every request is recorded with its arrival time.
// hold() keeps every reply back until release(). Construction points the DRELVA_*_BASE_URL
// settings here; destruction removes them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/stub_server.h"

namespace drelva::test {

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();

  // Replies for the next calls, in order.
  void script(std::vector<StubResponse> replies);
  // The default answer text.
  void set_answer(std::string text);
  void hold();
  void release();
  // Calls that arrived and wait for release().
  size_t held() const;
  bool wait_for_held(size_t n);

  std::vector<StubRequest> requests() const { return server_.requests(); }
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  std::string base_url() const { return server_.url(); }

  static std::string openai_reply(const std::string& text);
  static std::string anthropic_reply(const std::string& text);
  static std::string gemini_reply(const std::string& text);

 private:
  StubResponse answer(const StubRequest& r);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StubResponse> script_;
  std::string answer_ = "Hello from the model";
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool holding_ = false;
  size_t held_ = 0;
  StubServer server_;
};

}  // namespace drelva::test
