#pragma once
// The command channel's reply line read as it arrives, so `invoke` never holds a text result
// of hundreds of megabytes (an export) whole, nor again as its escaped line: the text goes out
// piece by piece. Any other reply (an error, a count of bytes written, a result that is no
// text) is small and kept whole for the caller to read. A text result the command made as it
// went and could not finish ends `{"ok":"PART","error":TEXT}`: all of PART reached the sink, and
// stopped() gives TEXT.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drelva::platform {

// A JSON string decoded from pieces, from after its opening quote. An escape, a \uXXXX pair
// and a UTF-8 sequence may each be split anywhere between two pieces; what is not JSON (a bad
// escape, a lone surrogate, a raw control character, bad UTF-8) ends it as Bad.
class JsonStringDecoder {
 public:
  enum class State { Open, Closed, Bad };
  // Appends the text `piece` holds to `out` and answers how many bytes of `piece` belong to the
  // string: all of them while it stays open, up to and including its closing quote.
  std::size_t feed(std::string_view piece, std::string& out);
  State state() const { return state_; }

 private:
  std::string carry_;  // an escape or a UTF-8 sequence the last piece ended inside
  State state_ = State::Open;
};

class ReplyReader {
 public:
  // How a text result goes out: its text (a saved file), or the JSON string it is (printed).
  enum class Form { Text, Json };
  // Takes each piece of the text as it is decoded; an error stops the reading with its text.
  using Sink = std::function<std::expected<void, std::string>(std::string_view)>;
  ReplyReader(Form form, Sink sink) : form_(form), sink_(std::move(sink)) {}

  // The next bytes of the reply; an error is the sink's, or that the reply is not one.
  std::expected<void, std::string> feed(std::string_view bytes);
  // At the reply's end: true when it was a text result, all of it given to the sink; false when
  // it was kept whole (kept()).
  std::expected<bool, std::string> finish();
  std::string& kept() { return kept_; }
  // After finish(): why a text result stopped part way.
  const std::optional<std::string>& stopped() const { return stopped_; }

 private:
  std::expected<void, std::string> stream(std::string_view bytes);
  Form form_;
  Sink sink_;
  std::string kept_;  // the reply so far, until it shows itself a text result
  bool streaming_ = false;
  bool closed_object_ = false;  // the brace after the text came
  bool stopping_ = false;       // a comma came after the text: the rest, kept in tail_, says why
  std::string tail_;
  std::optional<std::string> stopped_;
  JsonStringDecoder decoder_;
  std::string decoded_;
};

// What `invoke` says of a reply it cannot read.
inline constexpr const char* kUnreadableReply = "Drelva's reply couldn't be read.";
// What `invoke` says when the application ended before its reply was whole.
inline constexpr const char* kStoppedBeforeReply =
    "Drelva stopped before it answered - start it again and retry the command.";

}  // namespace drelva::platform
