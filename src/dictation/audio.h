#pragma once
// Sound from an input device to 16 kHz mono samples, and the channel that carries it to the
// capture thread.
//
// An `AudioSource` is the device: PortAudio's default input, or a WAV file for headless use
// and tests (make_audio_source picks by the settings). The microphone thread opens it, and
// every buffer it delivers goes through one conversion: samples to float (16-bit x 2^-15,
// 32-bit x 2^-31, float as is), interleaved frames to their mean, then the rate converter. The
// callback never blocks on the capture side: the channel is unbounded and reports
// disconnection once its sender is gone, which is how the capture thread learns the stream
// closed.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace drelva::dictation {

enum class SampleFormat { F32, I16, I32, Other };

// What a source reports once opened: its native rate, channel count and sample format.
struct StreamConfig {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  std::string format_name = "f32";  // shown for an unsupported format
};

// Interleaved samples of the stream's format, and their count (all channels).
using DataCallback = std::function<void(const void* samples, std::size_t count)>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Finds the device and reads its settings; the failure is the full message the user sees.
  virtual std::expected<StreamConfig, std::string> configure() = 0;
  // Builds the stream ("couldn't open the microphone: ...").
  virtual std::expected<void, std::string> open(DataCallback on_data, std::function<void()> on_end) = 0;
  // Starts it ("couldn't start the microphone: ...").
  virtual std::expected<void, std::string> start() = 0;
  // Stops and closes the stream; no callback runs after it returns.
  virtual void close() = 0;
  // For sources that can outrun real time: called before each buffer with the channel's backlog.
  std::function<std::size_t()> backlog;
};

// The WAV file named by DRELVA_DICTATION_WAV when set (paced in real time, or as fast as the
// capture thread takes the buffers with DRELVA_DICTATION_WAV_FAST=1), else the default input
// device.
std::unique_ptr<AudioSource> make_audio_source();
std::unique_ptr<AudioSource> make_wav_source(std::string path, bool fast);
std::unique_ptr<AudioSource> make_portaudio_source();

// ---- conversion ----

// Interleaved samples of `format` to float, mixed down to mono (the mean of each frame; an
// incomplete last frame gives the mean of what it has).
std::vector<float> to_mono(const void* samples, std::size_t count, SampleFormat format, std::uint16_t channels);

// Averages runs of input samples into 16 kHz output, carrying the fractional position across
// buffers. A source slower than 16 kHz passes through unchanged (one output per input).
class Resampler {
 public:
  explicit Resampler(std::uint32_t source_rate) : ratio_(static_cast<double>(source_rate) / 16000.0) {}
  std::vector<float> process(std::span<const float> mono);

 private:
  double ratio_;
  double position_ = 0.0;
  float sum_ = 0.0f;
  std::uint32_t count_ = 0;
};

// ---- the channel ----

using AudioChunk = std::vector<float>;

class AudioChannel {
 public:
  void send(AudioChunk chunk);
  // The next chunk, waiting as long as it takes; nullopt once the sender is gone and the queue
  // is drained.
  std::optional<AudioChunk> receive();
  void disconnect();
  std::size_t backlog();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<AudioChunk> queue_;
  bool disconnected_ = false;
};

// The sending end; destroying it disconnects the channel.
class AudioSender {
 public:
  explicit AudioSender(std::shared_ptr<AudioChannel> channel) : channel_(std::move(channel)) {}
  ~AudioSender() {
    if (channel_) channel_->disconnect();
  }
  AudioSender(AudioSender&&) = default;
  AudioSender& operator=(AudioSender&&) = delete;
  AudioSender(const AudioSender&) = delete;
  void send(AudioChunk chunk) { channel_->send(std::move(chunk)); }
  std::size_t backlog() { return channel_->backlog(); }

 private:
  std::shared_ptr<AudioChannel> channel_;
};

// ---- the microphone thread ----

// A running microphone. Destroying it sets the stop flag and waits until the microphone thread
// has closed the stream (which disconnects the channel).
class Recorder {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool ended = false;  // the source ran out (end of a WAV file)
  };
  Recorder(std::shared_ptr<Control> control, std::jthread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  std::shared_ptr<Control> control_;
  std::jthread thread_;
};

// Starts the microphone thread on `source` and waits for its start-up report.
std::expected<std::unique_ptr<Recorder>, std::string> start_microphone_thread(std::unique_ptr<AudioSource> source,
                                                                               AudioSender sender);

enum class MicrophonePermission { Granted, Denied, Restricted };
// Linux has no per-application microphone permission: always granted.
MicrophonePermission ensure_microphone_permission();

}  // namespace drelva::dictation
