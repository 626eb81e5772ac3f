// A WAV file as the microphone: headless dictation and the tests. Each start opens the file
// anew and delivers it in 10 ms buffers, in its own sample format, through the same conversion
// as a device; at the end of the file the stream ends as a stopped microphone's does.
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "dictation/audio.h"
#include "base/log.h"

namespace drelva::dictation {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 48000;
constexpr std::size_t kFastBacklog = 4;  // buffers waiting before a fast source pauses

// The top byte is widened to unsigned before its shift, since a value of 128 or more would
// otherwise land in the sign bit of an int.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

struct WavData {
  StreamConfig config;
  std::size_t bytes_per_sample = 2;
  std::string samples;  // the data chunk
};

// Reads the whole file into memory, walks its chunks in whatever order they come, and checks the
// format only after the walk, when both the format and the data chunk must have been seen.
std::expected<WavData, std::string> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("can't read {}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::unexpected(std::string("not a WAV file"));
  WavData wav;
  bool have_format = false;
  bool have_data = false;
  std::uint16_t bits = 0;
  std::uint16_t tag = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string_view id(bytes.data() + at, 4);
    const std::uint32_t size = le32(p + at + 4);
    const std::size_t body = at + 8;
    // A chunk may claim more bytes than the file has, as in a recording cut short; only the bytes
    // present are used.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (id == "fmt ") {
      if (available < 16) return std::unexpected(std::string("the WAV format chunk is too short"));
      tag = le16(p + body);
      wav.config.channels = le16(p + body + 2);
      wav.config.sample_rate = le32(p + body + 4);
      bits = le16(p + body + 14);
      // An extensible header keeps its real format tag in the first two bytes of the sub-format at
      // offset 24, hence the 26 bytes needed. With fewer the tag stays extensible and is refused
      // below.
      if (tag == kFormatExtensible && available >= 26) tag = le16(p + body + 24);
      have_format = true;
    } else if (id == "data") {
      wav.samples.assign(bytes.data() + body, available);
      have_data = true;
    }
    // RIFF chunks are padded to an even length: one of size 5 takes 8 + 5 + 1 = 14 bytes.
    at = body + size + (size & 1);
  }
  if (!have_format || !have_data) return std::unexpected(std::string("the WAV file has no format or no data"));
  if (wav.config.channels < 1 || wav.config.channels > 2)
    return std::unexpected(fmt::format("WAV files with {} channels aren't supported", wav.config.channels));
  if (wav.config.sample_rate < kMinRate || wav.config.sample_rate > kMaxRate)
    return std::unexpected(fmt::format("WAV files at {} Hz aren't supported", wav.config.sample_rate));
  if (tag == kFormatPcm && bits == 16) {
    wav.config.format = SampleFormat::I16;
    wav.config.format_name = "i16";
  } else if (tag == kFormatPcm && bits == 32) {
    wav.config.format = SampleFormat::I32;
    wav.config.format_name = "i32";
  } else if (tag == kFormatFloat && bits == 32) {
    wav.config.format = SampleFormat::F32;
    wav.config.format_name = "f32";
  } else {
    return std::unexpected(fmt::format("WAV sample format {} with {} bits isn't supported", tag, bits));
  }
  wav.bytes_per_sample = bits / 8;
  return wav;
}

// Called in the order configure, open, start, close: configure reads the file, open stores the
// callbacks, start plays the samples on a thread of its own. Both callbacks run on that thread.
class WavSource final : public AudioSource {
 public:
  WavSource(std::string path, bool fast) : path_(std::move(path)), fast_(fast) {}
  ~WavSource() override { close(); }

  std::expected<StreamConfig, std::string> configure() override {
    auto wav = read_wav(path_);
    if (!wav) return std::unexpected(fmt::format("couldn't open the microphone: {}", wav.error()));
    wav_ = std::move(*wav);
    return wav_.config;
  }

  std::expected<void, std::string> open(DataCallback on_data, std::function<void()> on_end) override {
    on_data_ = std::move(on_data);
    on_end_ = std::move(on_end);
    return {};
  }

  std::expected<void, std::string> start() override {
    thread_ = std::jthread([this](std::stop_token stop) {
      // An exception leaving the thread would end the process. It is logged instead, and `on_end_`
      // still runs, so the listener hears the end after a failure, a stop or the last sample.
      try {
        play(stop);
      } catch (const std::exception& e) {
        log::error("ts_drelva_lib::microphone::recorder", "the WAV source failed: {}", e.what());
      }
      if (on_end_) on_end_();
    });
    return {};
  }

  // Waits for the thread, so neither callback runs once this returns. A second call finds nothing
  // to join, which lets the destructor call it again.
  void close() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  // At 16 kHz mono with 16-bit samples a frame is 2 bytes and a buffer 160 frames, 320 bytes.
  void play(std::stop_token stop) {
    const std::size_t frame_bytes = wav_.bytes_per_sample * wav_.config.channels;
    const std::size_t frames_per_buffer = wav_.config.sample_rate / 100;  // 10 ms
    const std::size_t buffer_bytes = frames_per_buffer * frame_bytes;
    const auto period = std::chrono::milliseconds(10);
    auto next = std::chrono::steady_clock::now();
    // At least one whole frame must remain, so a partial frame at the end is never delivered and
    // an empty data chunk plays nothing.
    for (std::size_t at = 0; at + frame_bytes <= wav_.samples.size() && !stop.stop_requested(); at += buffer_bytes) {
      if (fast_) {
        // The stop is checked in this wait too, or closing would hang while the receiver isn't
        // draining its buffers.
        while (backlog && backlog() > kFastBacklog && !stop.stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        // Waiting for fixed points in time, not for 10 ms after each delivery, keeps a slow
        // callback from shifting all later buffers.
        std::this_thread::sleep_until(next);
        next += period;
      }
      // Rounded down to whole frames, and handed over as a count of samples, not frames: with 5
      // bytes left of 16-bit mono, 4 are delivered as 2 samples.
      const std::size_t length = std::min(buffer_bytes, wav_.samples.size() - at) / frame_bytes * frame_bytes;
      on_data_(wav_.samples.data() + at, length / wav_.bytes_per_sample);
    }
  }

  std::string path_;
  bool fast_;
  WavData wav_;
  DataCallback on_data_;
  std::function<void()> on_end_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<AudioSource> make_wav_source(std::string path, bool fast) {
  return std::make_unique<WavSource>(std::move(path), fast);
}

}  // namespace drelva::dictation
