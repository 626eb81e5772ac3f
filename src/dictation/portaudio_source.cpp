// The default input device through PortAudio: its default rate and input channel count, opened
// as 32-bit float (PortAudio converts from the device's native format).
#include <portaudio.h>

#include <fmt/format.h>

#include "dictation/audio.h"
#include "base/log.h"

namespace drelva::dictation {
namespace {

constexpr const char* kNoMicrophone = "No microphone found - check the input device in System Settings → Sound.";

// Calls go in the order configure, open, start, close, because open reads the device, rate and
// channel count that configure stored. PortAudio holds a raw pointer to this object while the
// stream is open, so the object must outlive the stream.
class PortAudioSource final : public AudioSource {
 public:
  ~PortAudioSource() override {
    close();
    // Only a successful Pa_Initialize needs a matching Pa_Terminate, and the stream is closed
    // first, while the library is still up.
    if (initialised_) Pa_Terminate();
  }

  std::expected<StreamConfig, std::string> configure() override {
    if (PaError error = Pa_Initialize(); error != paNoError)
      return std::unexpected(fmt::format("couldn't read the microphone's settings: {}", Pa_GetErrorText(error)));
    initialised_ = true;
    device_ = Pa_GetDefaultInputDevice();
    if (device_ == paNoDevice) return std::unexpected(std::string(kNoMicrophone));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_);
    if (!info || info->maxInputChannels < 1)
      return std::unexpected(std::string("couldn't read the microphone's settings: the device has no input channels"));
    StreamConfig config;
    // Drops a fraction of a hertz if the device reports one; open asks for this same whole rate,
    // so the stream is requested at the rate the caller was told.
    config.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
    config.channels = static_cast<std::uint16_t>(info->maxInputChannels);
    config.format = SampleFormat::F32;
    config.format_name = "f32";
    latency_ = info->defaultLowInputLatency;
    config_ = config;
    return config;
  }

  std::expected<void, std::string> open(DataCallback on_data, std::function<void()> on_end) override {
    // Stored before the stream exists, because the callback reads on_data_ from PortAudio's thread
    // once the stream starts.
    on_data_ = std::move(on_data);
    on_end_ = std::move(on_end);
    PaStreamParameters input{};
    input.device = device_;
    input.channelCount = config_.channels;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = latency_;
    PaError error = Pa_OpenStream(&stream_, &input, nullptr, config_.sample_rate, paFramesPerBufferUnspecified,
                                  paNoFlag, &PortAudioSource::callback, this);
    if (error != paNoError) {
      // Keeps close from touching a stream that never opened.
      stream_ = nullptr;
      return std::unexpected(fmt::format("couldn't open the microphone: {}", Pa_GetErrorText(error)));
    }
    return {};
  }

  std::expected<void, std::string> start() override {
    if (PaError error = Pa_StartStream(stream_); error != paNoError)
      return std::unexpected(fmt::format("couldn't start the microphone: {}", Pa_GetErrorText(error)));
    return {};
  }

  void close() override {
    if (!stream_) return;
    // Pa_StopStream returns only once the callback has finished, so on_data_ is not called after
    // close. A stream that was opened but never started gives paStreamIsStopped, which is no fault
    // here. After any other error the stream is still closed.
    if (PaError error = Pa_StopStream(stream_); error != paNoError && error != paStreamIsStopped)
      log::warn("ts_drelva_lib::microphone::recorder", "microphone stream error: {}", Pa_GetErrorText(error));
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* self_pointer) {
    auto* self = static_cast<PortAudioSource*>(self_pointer);
    if (flags & paInputOverflow)
      log::warn("ts_drelva_lib::microphone::recorder", "microphone stream error: {}", "input overflow");
    if (input && frames > 0) {
      try {
        // A frame holds one sample per channel, interleaved: 512 stereo frames are passed on as
        // 1,024 samples.
        self->on_data_(input, frames * self->config_.channels);
      } catch (...) {
        // The audio thread must never see an exception; a lost buffer is the lesser harm.
      }
    }
    return paContinue;
  }

  bool initialised_ = false;
  PaDeviceIndex device_ = paNoDevice;
  PaTime latency_ = 0;
  StreamConfig config_;
  PaStream* stream_ = nullptr;
  DataCallback on_data_;
  std::function<void()> on_end_;
};

}  // namespace

std::unique_ptr<AudioSource> make_portaudio_source() { return std::make_unique<PortAudioSource>(); }

}  // namespace drelva::dictation
