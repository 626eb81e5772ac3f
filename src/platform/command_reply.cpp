#include "platform/command_reply.h"

#include <algorithm>

#include "base/error.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::platform {

namespace {

// The value of four hex digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  int value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const int digit = hex_value(text[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::size_t JsonStringDecoder::feed(std::string_view piece, std::string& out) {
  if (state_ != State::Open) return 0;
  // What the last piece left unfinished is read again in front of this one (a few bytes, so the
  // copy is of one piece at most).
  const std::size_t carried = carry_.size();
  std::string joined;
  std::string_view text = piece;
  if (carried > 0) {
    joined = std::move(carry_) + std::string(piece);
    carry_.clear();
    text = joined;
  }
  auto bad = [&] {
    state_ = State::Bad;
    return std::size_t{0};
  };
  auto keep_rest = [&](std::size_t from) {
    carry_.assign(text.substr(from));
    return piece.size();
  };
  std::size_t at = 0;
  while (true) {
    const std::size_t run = plain_json_run_end(text, at);
    out.append(text.substr(at, run - at));
    at = run;
    if (at == text.size()) return piece.size();
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      state_ = State::Closed;
      // Never inside what was carried: that starts an escape or a sequence the quote would end.
      return at + 1 - carried;
    }
    if (c >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence_at(text, at);
      if (sequence.fault == Utf8Fault::None) {
        out.append(text.substr(at, sequence.length));
        at += sequence.length;
        continue;
      }
      // Cut by the piece's end, well formed so far: the next piece finishes it.
      if (sequence.fault == Utf8Fault::Truncated && sequence.valid_prefix == text.size() - at) return keep_rest(at);
      return bad();
    }
    if (c != '\\') return bad();  // a raw control character
    if (at + 1 >= text.size()) return keep_rest(at);
    const char escape = text[at + 1];
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        constexpr std::size_t kUnit = 6;  // \uXXXX
        if (at + kUnit > text.size()) return keep_rest(at);
        int unit = hex4(text, at + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return bad();
        auto cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate is text only with the low one right after it.
          const std::size_t low_at = at + kUnit;
          for (std::size_t k = low_at; k < std::min(text.size(), low_at + 2); ++k)
            if (text[k] != (k == low_at ? '\\' : 'u')) return bad();
          if (low_at + kUnit > text.size()) return keep_rest(at);
          int low = hex4(text, low_at + 2);
          if (low < 0xDC00 || low > 0xDFFF) return bad();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          at += kUnit;
        }
        append_utf8(out, cp);
        at += kUnit;
        continue;
      }
      default: return bad();
    }
    at += 2;
  }
}

std::expected<void, std::string> ReplyReader::feed(std::string_view bytes) {
  if (streaming_) return stream(bytes);
  // The channel sends a text result as exactly this, then the escaped text as it goes.
  constexpr std::string_view kTextResult = R"({"ok":")";
  kept_.append(bytes);
  if (kept_.size() < kTextResult.size() || !kept_.starts_with(kTextResult)) return {};
  streaming_ = true;
  std::string rest = kept_.substr(kTextResult.size());
  std::string().swap(kept_);
  if (form_ == Form::Json) TRY(sink_("\""));
  return stream(rest);
}

std::expected<void, std::string> ReplyReader::stream(std::string_view bytes) {
  if (decoder_.state() == JsonStringDecoder::State::Open) {
    decoded_.clear();
    const std::size_t taken = decoder_.feed(bytes, decoded_);
    if (decoder_.state() == JsonStringDecoder::State::Bad) return std::unexpected(kUnreadableReply);
    // Printed as the JSON string it came as: the channel writes it as dump_json would.
    std::string_view out = form_ == Form::Text ? std::string_view(decoded_) : bytes.substr(0, taken);
    if (!out.empty()) TRY(sink_(out));
    bytes.remove_prefix(taken);
  }
  for (char c : bytes) {
    if (is_space(c)) continue;
    if (c == '}' && !closed_object_) {
      closed_object_ = true;
      continue;
    }
    return std::unexpected(kUnreadableReply);
  }
  return {};
}

std::expected<bool, std::string> ReplyReader::finish() {
  if (!streaming_) return false;
  if (decoder_.state() != JsonStringDecoder::State::Closed || !closed_object_)
    return std::unexpected(kUnreadableReply);
  return true;
}

}  // namespace drelva::platform
