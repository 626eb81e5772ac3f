#include "platform/command_reply.h"

#include <algorithm>
#include <utility>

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

// The longest unit a string's text is read in: a \uXXXX pair.
constexpr std::size_t kLongestUnit = 12;

enum class UnitEnd { Done, Cut, Bad };

// Decodes the escape or UTF-8 sequence at text[at] into `out` and moves `at` past it; Cut when
// the text ends inside it, well formed so far.
UnitEnd decode_unit(std::string_view text, std::size_t& at, std::string& out) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    if (sequence.fault == Utf8Fault::None) {
      out.append(text.substr(at, sequence.length));
      at += sequence.length;
      return UnitEnd::Done;
    }
    if (sequence.fault == Utf8Fault::Truncated && sequence.valid_prefix == text.size() - at) return UnitEnd::Cut;
    return UnitEnd::Bad;
  }
  if (c != '\\') return UnitEnd::Bad;  // a raw control character
  if (at + 1 >= text.size()) return UnitEnd::Cut;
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
      if (at + kUnit > text.size()) return UnitEnd::Cut;
      int unit = hex4(text, at + 2);
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return UnitEnd::Bad;
      auto cp = static_cast<char32_t>(unit);
      std::size_t length = kUnit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate is text only with the low one right after it.
        const std::size_t low_at = at + kUnit;
        for (std::size_t k = low_at; k < std::min(text.size(), low_at + 2); ++k)
          if (text[k] != (k == low_at ? '\\' : 'u')) return UnitEnd::Bad;
        if (low_at + kUnit > text.size()) return UnitEnd::Cut;
        int low = hex4(text, low_at + 2);
        if (low < 0xDC00 || low > 0xDFFF) return UnitEnd::Bad;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        length += kUnit;
      }
      append_utf8(out, cp);
      at += length;
      return UnitEnd::Done;
    }
    default: return UnitEnd::Bad;
  }
  at += 2;
  return UnitEnd::Done;
}

}  // namespace

std::size_t JsonStringDecoder::feed(std::string_view piece, std::string& out) {
  if (state_ != State::Open) return 0;
  std::size_t at = 0;
  if (!carry_.empty()) {
    // The unit the last piece ended inside, finished from the front of this one: only those few
    // bytes are copied, never the piece.
    const std::size_t carried = carry_.size();
    carry_.append(piece.substr(0, kLongestUnit));
    std::size_t end = 0;
    switch (decode_unit(carry_, end, out)) {
      case UnitEnd::Bad: state_ = State::Bad; return 0;
      case UnitEnd::Cut: return piece.size();  // all of a piece shorter than a unit is carried now
      case UnitEnd::Done: break;
    }
    at = end - carried;
    carry_.clear();
  }
  while (true) {
    const std::size_t run = plain_json_run_end(piece, at);
    out.append(piece.substr(at, run - at));
    at = run;
    if (at == piece.size()) return piece.size();
    if (piece[at] == '"') {
      state_ = State::Closed;
      return at + 1;
    }
    const std::size_t unit_at = at;
    switch (decode_unit(piece, at, out)) {
      case UnitEnd::Bad: state_ = State::Bad; return 0;
      case UnitEnd::Cut: carry_.assign(piece.substr(unit_at)); return piece.size();
      case UnitEnd::Done: break;
    }
  }
}

std::expected<void, std::string> ReplyReader::feed(std::string_view bytes) {
  if (streaming_) return stream(bytes);
  // The channel sends a text result as exactly this, then the escaped text as it goes.
  constexpr std::string_view kTextResult = R"({"ok":")";
  kept_.append(bytes);
  if (kept_.size() < kTextResult.size() || !kept_.starts_with(kTextResult)) return {};
  streaming_ = true;
  // Moved out, not copied: from here on nothing is kept.
  const std::string held = std::exchange(kept_, std::string());
  if (form_ == Form::Json) TRY(sink_("\""));
  return stream(std::string_view(held).substr(kTextResult.size()));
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
  // What an error line takes, and more.
  constexpr std::size_t kLongestStop = std::size_t{64} * 1024;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (stopping_) {
      if (tail_.size() + bytes.size() - i > kLongestStop) return std::unexpected(kUnreadableReply);
      tail_.append(bytes.substr(i));
      return {};
    }
    const char c = bytes[i];
    if (is_space(c)) continue;
    if (c == '}' && !closed_object_) {
      closed_object_ = true;
      continue;
    }
    if (c == ',' && !closed_object_ && decoder_.state() == JsonStringDecoder::State::Closed) {
      stopping_ = true;
      tail_.assign(1, '{');
      continue;
    }
    return std::unexpected(kUnreadableReply);
  }
  return {};
}

std::expected<bool, std::string> ReplyReader::finish() {
  if (!streaming_) return false;
  if (stopping_) {
    auto rest = parse_ojson_strict(tail_);
    if (!rest || !rest->is_object() || rest->size() != 1 || !rest->contains("error") || !(*rest)["error"].is_string())
      return std::unexpected(kUnreadableReply);
    stopped_ = (*rest)["error"].get<std::string>();
    return true;
  }
  if (decoder_.state() != JsonStringDecoder::State::Closed || !closed_object_)
    return std::unexpected(kUnreadableReply);
  return true;
}

}  // namespace drelva::platform
