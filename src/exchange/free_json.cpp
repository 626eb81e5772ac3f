#include "exchange/free_json.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::exchange {

namespace {

constexpr int kIndentWidth = 2;
// Past this many members an object's keys are looked up in a hash set, not compared in turn.
constexpr std::size_t kLinearKeyCheck = 32;

using Status = FreeJson;
constexpr Status kOk = FreeJson::Written;

// How a value is written: whole into `out`; or, for one that may be long, first Optimistic (whole
// until it passes a piece, and then given up), then Check (that it reads, and which objects
// repeat a member; nothing kept) and Write (handed on in pieces, never rolled back).
enum class Pass { Whole, Optimistic, Check, Write };

class Rewriter {
 public:
  Rewriter(std::string& out, std::string_view text, int max_depth, bool pretty)
      : out_(&out), root_(&out), text_(text), max_depth_(max_depth), pretty_(pretty) {}
  // `limit`: the output's size at which it is full. `repeats`: the openings of the objects that
  // repeat a member, noted by Check and read by Write.
  Rewriter(std::string& out, std::string_view text, int max_depth, bool pretty, Pass pass, std::size_t limit,
           std::unordered_set<std::size_t>* repeats = nullptr, const HandOn* hand_on = nullptr)
      : out_(&out),
        root_(&out),
        text_(text),
        max_depth_(max_depth),
        pretty_(pretty),
        pass_(pass),
        limit_(limit),
        repeats_(repeats),
        hand_on_(hand_on) {}
  // The Optimistic pass stopped because the value passed its piece.
  bool spilled() const { return spilled_; }

  Status run(int indent, bool whole) {
    if (whole) skip_space();
    if (Status s = value(0, indent); s != kOk) return s;
    if (!whole) return kOk;
    skip_space();
    return pos_ == text_.size() ? kOk : FreeJson::NotJson;
  }
  std::size_t position() const { return pos_; }

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  void pad(int indent) { out_->append(static_cast<std::size_t>(indent * kIndentWidth), ' '); }

  // Before an element or member: the separator and, pretty, the new line and indentation. A full
  // output makes room first; false stops the writing.
  bool separate(bool first, int indent) {
    if (out_->size() >= limit_ && !make_room()) return false;
    if (pretty_) {
      *out_ += first ? "\n" : ",\n";
      pad(indent);
    } else if (!first) {
      *out_ += ',';
    }
    return true;
  }
  // Only between elements or members, so a string (which a bad byte makes written again) is
  // always whole in the output.
  bool make_room() {
    // A repeated object's scratch: only its keys are used, each taken as soon as it is read.
    if (out_ != root_) {
      out_->clear();
      return true;
    }
    switch (pass_) {
      case Pass::Whole: return true;
      case Pass::Optimistic: spilled_ = true; return false;
      case Pass::Check: out_->clear(); return true;
      case Pass::Write: return (*hand_on_)(*out_);
    }
    return true;
  }
  void close(char bracket, int indent) {
    if (pretty_) {
      *out_ += '\n';
      pad(indent);
    }
    *out_ += bracket;
  }

  // After an element or member: true after a comma (and the white space after it), false after
  // the closing bracket, nullopt for anything else.
  std::optional<bool> more(char closing) {
    skip_space();
    int c = peek();
    ++pos_;
    if (c == ',') {
      skip_space();
      return true;
    }
    if (c == closing) return false;
    return std::nullopt;
  }

  // An opening bracket and the white space after it; true (and `empty` written) when the
  // container closes at once.
  bool opened_empty(char closing, const char* empty) {
    ++pos_;
    skip_space();
    if (peek() != closing) return false;
    ++pos_;
    *out_ += empty;
    return true;
  }

  // Expects the white space before the value skipped.
  Status value(int depth, int indent) {
    switch (peek()) {
      case '{': return object(depth, indent);
      case '[': return array(depth, indent);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  Status literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return FreeJson::NotJson;
    pos_ += word.size();
    *out_ += word;
    return kOk;
  }

  Status number() {
    const std::size_t end = json_number_end(text_, pos_);
    if (end == std::string_view::npos) return FreeJson::NotJson;
    const std::string_view text = text_.substr(pos_, end - pos_);
    pos_ = end;
    *out_ += text;
    return kOk;
  }

  int hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(text_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string token; `key` (for an object's key) receives the decoded text.
  Status string(std::string* key);

  Status array(int depth, int indent) {
    if (depth >= max_depth_) return FreeJson::TooDeep;
    if (opened_empty(']', "[]")) return kOk;
    *out_ += '[';
    for (bool first = true;; first = false) {
      if (!separate(first, indent + 1)) return FreeJson::Stopped;
      if (Status s = value(depth + 1, indent + 1); s != kOk) return s;
      auto next = more(']');
      if (!next) return FreeJson::NotJson;
      if (!*next) break;
    }
    close(']', indent);
    return kOk;
  }

  Status object(int depth, int indent) {
    if (depth >= max_depth_) return FreeJson::TooDeep;
    const std::size_t open_at = pos_;
    // Written in pieces, it can't be taken back: its repeats are known from the check.
    if (pass_ == Pass::Write && repeats_->contains(open_at)) return object_with_repeats(depth, indent);
    const std::size_t out_mark = out_->size();
    const std::size_t keys_mark = keys_.size();
    if (opened_empty('}', "{}")) return kOk;
    *out_ += '{';
    std::optional<std::unordered_set<std::string_view>> large;
    for (bool first = true;; first = false) {
      if (peek() != '"') return FreeJson::NotJson;
      if (!separate(first, indent + 1)) return FreeJson::Stopped;
      std::string& key = keys_.emplace_back();
      if (Status s = string(&key); s != kOk) return s;
      bool repeated = false;
      if (large) {
        repeated = !large->insert(key).second;
      } else {
        for (std::size_t k = keys_mark; k + 1 < keys_.size(); ++k)
          if (keys_[k] == key) {
            repeated = true;
            break;
          }
        if (keys_.size() - keys_mark > kLinearKeyCheck) {
          large.emplace();
          for (std::size_t k = keys_mark; k < keys_.size(); ++k) large->insert(keys_[k]);
        }
      }
      if (repeated) {
        if (pass_ == Pass::Check) repeats_->insert(open_at);
        // What was written of it is still there wherever it matters: a pass that hands on knows
        // its repeats beforehand.
        out_->resize(std::min(out_mark, out_->size()));
        keys_.resize(keys_mark);
        pos_ = open_at;
        return object_with_repeats(depth, indent);
      }
      skip_space();
      if (peek() != ':') return FreeJson::NotJson;
      ++pos_;
      *out_ += pretty_ ? ": " : ":";
      skip_space();
      if (Status s = value(depth + 1, indent + 1); s != kOk) return s;
      auto next = more('}');
      if (!next) return FreeJson::NotJson;
      if (!*next) break;
    }
    keys_.resize(keys_mark);
    close('}', indent);
    return kOk;
  }

  // The rare object with a repeated key: its members are collected first (each value's text),
  // then written with the last value at the first position.
  Status object_with_repeats(int depth, int indent) {
    struct Member {
      std::string written_key;
      std::size_t value_at;
    };
    std::vector<Member> members;
    std::unordered_map<std::string, std::size_t> index;
    std::string scratch;
    std::string* out = out_;
    out_ = &scratch;
    auto collect = [&]() -> Status {
      ++pos_;
      skip_space();
      while (true) {
        if (peek() != '"') return FreeJson::NotJson;
        scratch.clear();
        std::string key;
        if (Status s = string(&key); s != kOk) return s;
        std::string written = scratch;
        skip_space();
        if (peek() != ':') return FreeJson::NotJson;
        ++pos_;
        skip_space();
        std::size_t value_at = pos_;
        scratch.clear();
        if (Status s = value(depth + 1, indent + 1); s != kOk) return s;
        if (auto [it, fresh] = index.emplace(std::move(key), members.size()); fresh)
          members.push_back({std::move(written), value_at});
        else
          members[it->second].value_at = value_at;
        auto next = more('}');
        if (!next) return FreeJson::NotJson;
        if (!*next) return kOk;
      }
    };
    Status collected = collect();
    out_ = out;
    if (collected != kOk) return collected;
    const std::size_t end = pos_;
    *out_ += '{';
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (!separate(m == 0, indent + 1)) return FreeJson::Stopped;
      *out_ += members[m].written_key;
      *out_ += pretty_ ? ": " : ":";
      pos_ = members[m].value_at;
      if (Status s = value(depth + 1, indent + 1); s != kOk) return s;
    }
    pos_ = end;
    close('}', indent);
    return kOk;
  }

  std::string* out_;
  std::string* root_;  // the pass's own output (out_ is a scratch while a repeated object is read)
  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
  bool pretty_;
  Pass pass_ = Pass::Whole;
  std::size_t limit_ = std::string::npos;
  std::unordered_set<std::size_t>* repeats_ = nullptr;
  const HandOn* hand_on_ = nullptr;
  bool spilled_ = false;
  // The keys of the objects open now, innermost last (a deque: a reference stays valid while
  // inner objects add theirs).
  std::deque<std::string> keys_;
};

Status Rewriter::string(std::string* key) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t open_at = pos_;
  const std::size_t out_mark = out_->size();
  bool escaped = false;
  ++pos_;
  *out_ += '"';
  std::size_t run = pos_;
  auto flush = [&] { out_->append(text_.substr(run, pos_ - run)); };
  while ((pos_ = plain_json_run_end(text_, pos_)) < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      flush();
      if (key) {
        if (escaped) {
          // Decoded again only for the rare key with an escape.
          std::size_t at = open_at;
          auto decoded = read_json_string(text_, at);
          if (!decoded) return FreeJson::NotJson;
          *key = std::move(*decoded);
        } else {
          key->assign(text_.substr(open_at + 1, pos_ - open_at - 1));
        }
      }
      ++pos_;
      *out_ += '"';
      return kOk;
    }
    if (c < 0x20) return FreeJson::NotJson;
    if (c >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence_at(text_, pos_);
      if (sequence.fault == Utf8Fault::None) {
        pos_ += sequence.length;
        continue;
      }
      // Bad UTF-8 in the stored text: decoded whole and written with U+FFFD, as the file must be
      // UTF-8.
      std::size_t at = open_at;
      auto decoded = read_json_string(text_, at);
      if (!decoded) return FreeJson::NotJson;
      pos_ = at;
      out_->resize(out_mark);
      append_json_string(*out_, utf8_lossy(*decoded));
      if (key) *key = std::move(*decoded);
      return kOk;
    }
    // A backslash: the escape is decoded and written again the file's one way.
    flush();
    escaped = true;
    if (pos_ + 1 >= text_.size()) return FreeJson::NotJson;
    const char e = text_[pos_ + 1];
    pos_ += 2;
    char32_t cp = 0;
    switch (e) {
      case '"': cp = '"'; break;
      case '\\': cp = '\\'; break;
      case '/': cp = '/'; break;
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        int unit = hex4(pos_);
        if (unit < 0) return FreeJson::NotJson;
        pos_ += 4;
        cp = static_cast<char32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return FreeJson::NotJson;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return FreeJson::NotJson;
          int low = hex4(pos_ + 2);
          if (low < 0xDC00 || low > 0xDFFF) return FreeJson::NotJson;
          pos_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        }
        break;
      }
      default: return FreeJson::NotJson;
    }
    switch (cp) {
      case '"': *out_ += "\\\""; break;
      case '\\': *out_ += "\\\\"; break;
      case '\b': *out_ += "\\b"; break;
      case '\f': *out_ += "\\f"; break;
      case '\n': *out_ += "\\n"; break;
      case '\r': *out_ += "\\r"; break;
      case '\t': *out_ += "\\t"; break;
      default:
        if (cp >= 0x20) {
          append_utf8(*out_, cp);
        } else {
          *out_ += "\\u00";
          *out_ += kHex[cp >> 4];
          *out_ += kHex[cp & 0x0F];
        }
    }
    run = pos_;
  }
  return FreeJson::NotJson;
}

}  // namespace

FreeJson rewrite_free_json(std::string& out, std::string_view text, int indent, int max_depth) {
  const std::size_t mark = out.size();
  Rewriter rewriter(out, text, max_depth, indent != kCompactJson);
  FreeJson status = rewriter.run(indent == kCompactJson ? 0 : indent, true);
  if (status != FreeJson::Written) out.resize(mark);
  return status;
}

FreeJson rewrite_free_json(std::string& out, std::string_view text, int indent, int max_depth, std::size_t piece,
                           const HandOn& hand_on) {
  const bool pretty = indent != kCompactJson;
  const int at = pretty ? indent : 0;
  const std::size_t mark = out.size();
  {
    // Most values are short: written once, as a whole.
    Rewriter optimistic(out, text, max_depth, pretty, Pass::Optimistic, mark + piece);
    FreeJson status = optimistic.run(at, true);
    if (!optimistic.spilled()) {
      if (status != FreeJson::Written) out.resize(mark);
      return status;
    }
    out.resize(mark);
  }
  std::unordered_set<std::size_t> repeats;
  std::string scratch;
  Rewriter check(scratch, text, max_depth, pretty, Pass::Check, piece, &repeats);
  if (FreeJson status = check.run(at, true); status != FreeJson::Written) return status;
  Rewriter write(out, text, max_depth, pretty, Pass::Write, piece, &repeats, &hand_on);
  return write.run(at, true);
}

FreeJson rewrite_free_json_prefix(std::string& out, std::string_view text, int indent, int max_depth,
                                  std::size_t& consumed) {
  const std::size_t mark = out.size();
  Rewriter rewriter(out, text, max_depth, indent != kCompactJson);
  FreeJson status = rewriter.run(indent == kCompactJson ? 0 : indent, false);
  if (status != FreeJson::Written) out.resize(mark);
  consumed = rewriter.position();
  return status;
}

}  // namespace drelva::exchange
