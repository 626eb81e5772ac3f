#pragma once
// WAV files for the audio tests: written from samples, or spoken by espeak-ng and converted by
// sox (both from Debian; absent tools give nullopt and the caller skips).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace drelva::test {

// 16-bit PCM, interleaved.
inline void write_wav16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                        std::uint32_t rate, std::uint16_t channels) {
  auto put32 = [](std::ofstream& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [](std::ofstream& out, std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  out << "RIFF";
  put32(out, 36 + data);
  out << "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * 2);
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out << "data";
  put32(out, data);
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
}

// `text` spoken by espeak-ng, converted by sox to `rate` Hz and `channels` channels (16-bit).
inline std::optional<std::filesystem::path> spoken_wav(const std::filesystem::path& dir, const std::string& text,
                                                       int rate = 16000, int channels = 1) {
  auto espeak = find_on_path("espeak-ng");
  auto sox = find_on_path("sox");
  if (!espeak || !sox) return std::nullopt;
  const auto raw = dir / "espeak.wav";
  const auto out = dir / ("speech-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
  {
    ChildProcess speak({espeak->string(), "-v", "en", "-s", "150", "-w", raw.string(), text}, {}, dir);
    if (speak.wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  }
  // A second of silence on each side, so the segmenter sees pauses around the speech.
  ChildProcess convert({sox->string(), raw.string(), "-r", std::to_string(rate), "-c", std::to_string(channels),
                        "-b", "16", out.string(), "pad", "1", "1"},
                       {}, dir);
  if (convert.wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  return out;
}

}  // namespace drelva::test
