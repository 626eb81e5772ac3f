/*
 * Runs a microphone on its own thread and turns its buffers into 16 kHz mono chunks on a queue.
 * The starting call blocks on a promise until the thread has configured, opened and started the
 * source, or has failed. From then on the source's callback mixes down, resamples and sends, while
 * the thread sleeps on the shared control block until a stop or the source's end. Closing the
 * source comes before the sender is released, so the receiver drains what is queued and then sees
 * the disconnection.
 */
#include "dictation/audio.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "util/exception.h"

namespace drelva::dictation {
namespace {

constexpr std::string_view kRecorderLog = "ts_drelva_lib::microphone::recorder";
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// Full negative scale maps to exactly -1.0, while 32767 gives just under 1.0.
constexpr float kI16Scale = 1.0f / 32768.0f;        // 2^-15
constexpr float kI32Scale = 1.0f / 2147483648.0f;   // 2^-31

template <typename T>
T load(const void* samples, std::size_t i) {
  T value;
  // Copied bytewise because a void buffer promises no alignment for T; i counts samples, not
  // bytes.
  std::memcpy(&value, static_cast<const unsigned char*>(samples) + i * sizeof(T), sizeof(T));
  return value;
}

float sample_at(const void* samples, std::size_t i, SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return load<float>(samples, i);
    case SampleFormat::I16: return static_cast<float>(load<std::int16_t>(samples, i)) * kI16Scale;
    case SampleFormat::I32: return static_cast<float>(load<std::int32_t>(samples, i)) * kI32Scale;
    case SampleFormat::Other: break;
  }
  // Silence for Other, which run_microphone refuses before any buffer arrives.
  return 0.0f;
}

// The microphone thread's work: open the source, report, wait for the stop flag or the end of
// the source, close. Every failure is reported; the sender goes with the thread.
void run_microphone(std::unique_ptr<AudioSource> source, AudioSender sender, std::shared_ptr<Recorder::Control> control,
                    std::promise<std::expected<void, std::string>>& report) {
  auto config = source->configure();
  if (!config) return report.set_value(std::unexpected(config.error()));
  if (config->format == SampleFormat::Other)
    return report.set_value(
        std::unexpected(fmt::format("the microphone's sample format ({}) isn't supported", config->format_name)));
  auto resampler = std::make_shared<Resampler>(config->sample_rate);
  // Shared because std::function needs copyable callables and the sender can only be moved; the
  // data and backlog callbacks both hold it.
  auto shared_sender = std::make_shared<AudioSender>(std::move(sender));
  const SampleFormat format = config->format;
  const std::uint16_t channels = config->channels;
  source->backlog = [shared_sender] { return shared_sender->backlog(); };
  auto on_data = [resampler, shared_sender, format, channels](const void* samples, std::size_t count) {
    auto out = resampler->process(to_mono(samples, count, format, channels));
    // A short buffer may complete no output: two samples at 48 kHz stay in the resampler's sum
    // until a third comes.
    if (!out.empty()) shared_sender->send(std::move(out));
  };
  auto on_end = [control] {
    {
      // Set under the mutex, so the change can't slip between the waiting thread's check and its
      // sleep.
      std::lock_guard lock(control->mutex);
      control->ended = true;
    }
    control->wake.notify_all();
  };
  if (auto opened = source->open(on_data, on_end); !opened) return report.set_value(std::unexpected(opened.error()));
  if (auto started = source->start(); !started) {
    source->close();
    return report.set_value(std::unexpected(started.error()));
  }
  // Reported before the wait, or start_microphone_thread would block for the whole recording.
  report.set_value({});
  {
    std::unique_lock lock(control->mutex);
    while (!control->stop && !control->ended) control->wake.wait_for(lock, kStopPoll);
  }
  source->close();
  source->backlog = nullptr;
  // The last reference to the sender goes here (the source's callbacks are gone), which
  // disconnects the channel.
}

}  // namespace

std::vector<float> to_mono(const void* samples, std::size_t count, SampleFormat format, std::uint16_t channels) {
  // Zero channels count as one; a zero width would keep the loop from advancing.
  const std::size_t width = channels == 0 ? 1 : channels;
  std::vector<float> mono;
  mono.reserve(count / width + 1);
  for (std::size_t frame = 0; frame < count; frame += width) {
    const std::size_t end = std::min(count, frame + width);
    float sum = 0.0f;
    for (std::size_t i = frame; i < end; ++i) sum += sample_at(samples, i, format);
    // Divides by the samples present: five stereo samples end in a frame of one, divided by 1, not
    // 2.
    mono.push_back(sum / static_cast<float>(end - frame));
  }
  return mono;
}

std::vector<float> Resampler::process(std::span<const float> mono) {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(mono.size()) / ratio_) + 1);
  for (float sample : mono) {
    sum_ += sample;
    count_ += 1;
    position_ += 1.0;
    if (position_ >= ratio_) {
      // Subtracting the ratio instead of zeroing keeps the fraction, so the rate doesn't drift. At
      // 44.1 kHz the ratio is 2.75625: three inputs leave 0.24375, and the runs go 3, 3, 3, 3, 2.
      position_ -= ratio_;
      out.push_back(sum_ / static_cast<float>(count_));
      sum_ = 0.0f;
      count_ = 0;
    }
  }
  return out;
}

void AudioChannel::send(AudioChunk chunk) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(chunk));
  }
  ready_.notify_one();
}

std::optional<AudioChunk> AudioChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || disconnected_; });
  // Tests the queue, not the flag, so chunks sent before the disconnection are still delivered.
  if (queue_.empty()) return std::nullopt;
  AudioChunk chunk = std::move(queue_.front());
  queue_.pop_front();
  return chunk;
}

void AudioChannel::disconnect() {
  {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
  }
  ready_.notify_all();
}

std::size_t AudioChannel::backlog() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(control_->mutex);
    control_->stop = true;
  }
  control_->wake.notify_all();
  // Joined here, so destruction blocks until the source has closed.
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<Recorder>, std::string> start_microphone_thread(std::unique_ptr<AudioSource> source,
                                                                               AudioSender sender) {
  auto control = std::make_shared<Recorder::Control>();
  auto report = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto reported = report->get_future();
  std::jthread thread([source = std::move(source), sender = std::move(sender), control, report]() mutable {
    // An exception leaving the thread's function would terminate the process.
    try {
      run_microphone(std::move(source), std::move(sender), control, *report);
    } catch (...) {
      const std::string text = exception_text();
      log::error(kRecorderLog, "the microphone thread failed: {}", text);
      try {
        // Throws if start-up was already reported, since a promise takes one value; then the log
        // line alone records the failure.
        report->set_value(std::unexpected(fmt::format("the microphone thread stopped unexpectedly: {}", text)));
      } catch (...) {
        // Already reported; the failure happened while running.
      }
    }
  });
  std::expected<void, std::string> outcome;
  try {
    outcome = reported.get();
  } catch (...) {
    outcome = std::unexpected(std::string("the microphone thread stopped unexpectedly"));
  }
  if (!outcome) {
    thread.join();
    return std::unexpected(outcome.error());
  }
  return std::make_unique<Recorder>(control, std::move(thread));
}

MicrophonePermission ensure_microphone_permission() { return MicrophonePermission::Granted; }

std::unique_ptr<AudioSource> make_audio_source() {
  const char* wav = std::getenv("DRELVA_DICTATION_WAV");
  // An empty variable counts as unset.
  if (wav && *wav) {
    const char* fast = std::getenv("DRELVA_DICTATION_WAV_FAST");
    return make_wav_source(wav, fast && std::string_view(fast) == "1");
  }
  return make_portaudio_source();
}

}  // namespace drelva::dictation
