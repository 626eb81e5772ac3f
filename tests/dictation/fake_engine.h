/*
 * Plays the speech engine for tests without decoding any sound. full() logs its arguments, picks a
 * scripted reply and keeps it as the current one; segments() hands out that reply's parts, so it
 * must follow the full() it belongs to, and before the first one it gives an empty list. One mutex
 * guards the logs and the current reply, and calls() and loads() return copies, so a test can look
 * while another thread decodes. The scripts and failure flags are set without that lock, so set
 * them while nothing runs.
 */
#pragma once
// A scripted speech engine: each run answers the next scripted reply (or the last one again)
// and records what it was asked, so tests see utterance lengths, prompts and languages.
//
//   auto engine = std::make_shared<FakeEngine>();
//   engine->replies = {FakeReply::text({" Hello", " world."})};
//   state.engine = engine;
//   ... engine->calls()[0].samples, .prompt, .language
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/engine.h"

namespace drelva::test {

struct FakeReply {
  std::expected<int, std::string> code = 0;
  // A nullopt part stands for a null text pointer, an unexpected string for the message of an
  // exception.
  std::expected<std::vector<std::optional<std::string>>, std::string> segments =
      std::vector<std::optional<std::string>>{};
  static FakeReply text(std::vector<std::optional<std::string>> parts) {
    FakeReply reply;
    reply.segments = std::move(parts);
    return reply;
  }
};

struct FakeCall {
  std::string path;  // of the model used
  std::size_t samples = 0;
  dictation::DecodeOptions options;
};

class FakeEngine : public dictation::SpeechEngine {
 public:
  struct Model : dictation::LoadedModel {
    Model(std::string path, std::shared_ptr<std::atomic<int>> freed) : path(std::move(path)), freed(std::move(freed)) {}
    // The counter is shared with the engine, so a model that outlives the engine can still count
    // its release.
    ~Model() override { ++*freed; }
    std::string path;
    std::shared_ptr<std::atomic<int>> freed;
  };
  struct State : dictation::DecodingState {};

  std::vector<FakeReply> replies{FakeReply{}};
  bool fail_load = false;
  bool fail_state = false;
  std::shared_ptr<std::atomic<int>> models_freed = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<dictation::LoadedModel> load(const std::string& path) override {
    std::lock_guard lock(mutex_);
    loads_.push_back(path);
    if (fail_load) return nullptr;
    return std::make_shared<Model>(path, models_freed);
  }
  std::unique_ptr<dictation::DecodingState> new_state(dictation::LoadedModel&) override {
    if (fail_state) return nullptr;
    return std::make_unique<State>();
  }
  std::expected<int, std::string> full(dictation::LoadedModel& model, dictation::DecodingState&,
                                       std::span<const float> samples,
                                       const dictation::DecodeOptions& options) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({static_cast<Model&>(model).path, samples.size(), options});
    // The call was logged just above, so its index is the size minus one: with two replies, calls
    // 1, 2 and 3 get replies 0, 1 and 1. An empty list makes at() throw.
    current_ = replies.at(std::min(calls_.size() - 1, replies.size() - 1));
    return current_.code;
  }
  std::expected<std::vector<std::optional<std::string>>, std::string> segments(dictation::DecodingState&) override {
    std::lock_guard lock(mutex_);
    return current_.segments;
  }

  std::vector<FakeCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::mutex mutex_;
  std::vector<FakeCall> calls_;
  std::vector<std::string> loads_;
  FakeReply current_;
};

}  // namespace drelva::test
