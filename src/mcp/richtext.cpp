/*
 * Walks rich-text nodes depth first and writes them out as Markdown or plain text. Functions given
 * a parsed value read it through JsonView, while stored text is first scanned into Tokens; both
 * views feed the same templates, so the output rules exist once. Writer's block methods call its
 * inline methods and come back to block level for table cells, passing a depth count down. Past
 * the depth limit they hand the node to plain_text_of, which keeps its own stack. A missing or
 * wrongly typed member reads as empty, so odd documents lose content instead of raising errors.
 * Tokens must finish a successful read before it is queried.
 */
#include "mcp/richtext.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "mcp/markdown.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::mcp {
namespace {

// Nodes nested deeper than this are written as their plain text, which is
// gathered without recursion.
constexpr int kMaxDepth = 96;

// Lets node_children return a reference even when there is no array to refer to. The static lives
// until the program ends, so callers may keep the reference.
const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// The writer reads documents through one of two views with the same operations: a parsed
// nlohmann value (the tools' API), or a flat token list read in one pass over the stored text
// (no tree of values is built, which is most of the cost of reading a large document).
//
// A node handle is `Node`; `kNone` stands for "absent". Members are looked up by key, the last
// of a repeated key winning as it does in the parsed value.

struct JsonView {
  using Node = const Json*;
  static constexpr Node kNone = nullptr;

  // Every lookup here accepts kNone, which is why callers can nest calls such as
  // string_of(member(n, key)) without checking each step. Tokens keeps the same rule.
  bool is_object(Node n) const { return n && n->is_object(); }
  Node member(Node n, const char* key) const {
    if (!is_object(n)) return kNone;
    const auto it = n->find(key);
    return it == n->end() ? kNone : &*it;
  }
  // The result points into the node's own string, so it is valid only while the document lives
  // unchanged. A value that isn't a string reads as empty, just like an absent one.
  std::string_view string_of(Node n) const {
    return n && n->is_string() ? std::string_view(n->get_ref<const std::string&>()) : std::string_view();
  }
  // Asks for one particular value, so an absent or non-boolean member matches neither true nor
  // false. Callers choose their default by which of the two they test for.
  bool is_boolean(Node n, bool value) const { return n && n->is_boolean() && n->get<bool>() == value; }
  std::optional<std::int64_t> integer_of(Node n) const {
    if (!n) return std::nullopt;
    // Unsigned values above the signed range wrap: 18446744073709551615 becomes -1.
    // Tokens::integer_of does the same, so both views give one answer. Floating-point values yield
    // nothing, even 3.0.
    if (n->is_number_unsigned()) return static_cast<std::int64_t>(n->get<std::uint64_t>());
    if (n->is_number_integer()) return n->get<std::int64_t>();
    return std::nullopt;
  }
  bool is_array(Node n) const { return n && n->is_array(); }
  template <typename F>
  void each(Node array, F&& f) const {
    if (!is_array(array)) return;
    for (const Json& element : *array) f(&element);
  }
};

// The stored text as a flat list of tokens in document order. A container's token records where
// its contents end, so a member or element is stepped over in one move. Strings without escapes
// point into the text; decoded ones into a buffer of their own.
class Tokens {
 public:
  using Node = std::size_t;
  // The largest size_t can't be a token index, because read() refuses texts long enough to need
  // more than 32 bits.
  static constexpr Node kNone = static_cast<Node>(-1);

  // False when the text is not JSON (as the parsed form would refuse it).
  bool read(std::string_view text);

  bool is_object(Node n) const { return n != kNone && tokens_[n].kind == Kind::Object; }
  bool is_array(Node n) const { return n != kNone && tokens_[n].kind == Kind::Array; }
  // Keys and values alternate inside an object: key at k, its value at k + 1, the next key where
  // that value ends. For {"a":1,"b":[2]} the tokens are object 0, "a" 1, 1 at 2, "b" 3, array 4, 2
  // at 5, so k goes 1, 3, 6 and stops at the object's end. The scan doesn't stop at the first
  // match, because a later duplicate must win.
  Node member(Node n, const char* key) const {
    if (!is_object(n)) return kNone;
    Node found = kNone;
    for (Node k = n + 1; k < tokens_[n].end; k = tokens_[k + 1].end)
      if (string_of(k) == key) found = k + 1;
    return found;
  }
  // The decoded flag chooses the buffer that offset counts in. The view lasts as long as that
  // buffer: the caller's text, or decoded_ inside this object.
  std::string_view string_of(Node n) const {
    if (n == kNone || tokens_[n].kind != Kind::String) return {};
    const Token& t = tokens_[n];
    return (t.decoded ? std::string_view(decoded_) : text_).substr(t.offset, t.length);
  }
  bool is_boolean(Node n, bool value) const {
    return n != kNone && tokens_[n].kind == (value ? Kind::True : Kind::False);
  }
  std::optional<std::int64_t> integer_of(Node n) const {
    if (n == kNone || tokens_[n].kind != Kind::Number) return std::nullopt;
    const std::string_view number = text_.substr(tokens_[n].offset, tokens_[n].length);
    // A fraction or exponent makes the number a floating-point one in the parsed form, so 1e2
    // isn't an integer here either.
    if (number.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    const char* last = number.data() + number.size();
    std::int64_t value = 0;
    // Signed is tried first, then unsigned for values from 2^63 up to 2^64 - 1. Anything larger
    // fits neither and yields nothing, as the parsed form holds it as a double.
    if (auto [p, ec] = std::from_chars(number.data(), last, value); ec == std::errc() && p == last) return value;
    std::uint64_t large = 0;
    if (auto [p, ec] = std::from_chars(number.data(), last, large); ec == std::errc() && p == last)
      return static_cast<std::int64_t>(large);
    return std::nullopt;
  }
  template <typename F>
  void each(Node array, F&& f) const {
    if (!is_array(array)) return;
    // Jumping to an element's end skips all its descendants, so f sees direct elements only.
    for (Node e = array + 1; e < tokens_[array].end; e = tokens_[e].end) f(e);
  }

 private:
  enum class Kind : std::uint8_t { Object, Array, String, Number, True, False, Null };
  // 16 bytes: offsets fit 32 bits, as a stored value is at most SQLite's 2 GB.
  struct Token {
    Kind kind;
    bool decoded = false;
    std::uint32_t end = 0;  // the index after this token and everything inside it
    std::uint32_t offset = 0, length = 0;
  };
  // Most tokens take far more text than this; the reservation is only touched where used.
  static constexpr std::size_t kBytesPerToken = 8;

  bool value();
  bool string();
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r'))
      ++pos_;
  }
  // A scalar has nothing inside it, so its end is simply the next index. The count must be taken
  // before the token is pushed.
  void scalar(Kind kind, std::size_t offset, std::size_t length) {
    tokens_.push_back({kind, false, narrow(tokens_.size() + 1), narrow(offset), narrow(length)});
  }
  // The cast loses nothing because read() limits the text size first: each token uses at least one
  // byte of text, and decoding an escape never makes it longer, so counts and offsets stay within
  // that size.
  static std::uint32_t narrow(std::size_t value) { return static_cast<std::uint32_t>(value); }

  // Not a copy: the text passed to read() has to outlive this object and every view taken from it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
  std::vector<Node> open_;  // containers not closed yet
  // Tokens refer to this buffer by offset and not by pointer, since it may move in memory while
  // read() is still appending to it.
  std::string decoded_;
};

// Expects pos_ on the opening quote and leaves it just after the closing one. The first pass finds
// the end and checks raw bytes; only strings with a backslash pay for a second, decoding pass.
bool Tokens::string() {
  const std::size_t open_at = pos_;
  bool escaped = false;
  std::size_t i = pos_ + 1;
  while (true) {
    i = plain_json_run_end(text_, i);
    if (i >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      // Steps over the escaped character too, so \" doesn't end the string. Whether the escape
      // itself is valid is left to read_json_string below.
      i += 2;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(text_, i);
    if (sequence.fault != Utf8Fault::None) return false;
    i += sequence.length;
  }
  if (!escaped) {
    scalar(Kind::String, open_at + 1, i - open_at - 1);
    pos_ = i + 1;
    return true;
  }
  // Decoding starts again from the opening quote, and the offset stored is the buffer's size
  // before the text is appended.
  std::size_t at = open_at;
  auto text = read_json_string(text_, at);
  if (!text) return false;
  tokens_.push_back({Kind::String, true, narrow(tokens_.size() + 1), narrow(decoded_.size()), narrow(text->size())});
  decoded_ += *text;
  pos_ = at;
  return true;
}

// Reads one scalar whole, but only opens a container: its token goes on open_ and read() fills it.
// Without recursion here, deeply nested text can't exhaust the call stack.
bool Tokens::value() {
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  if (c == '{' || c == '[') {
    open_.push_back(tokens_.size());
    // The end stays 0 until read() meets the closing bracket, so the token can't be used for
    // stepping before then.
    tokens_.push_back({c == '{' ? Kind::Object : Kind::Array, false, 0, narrow(pos_), 0});
    ++pos_;
    return true;
  }
  if (c == '"') return string();
  for (auto [word, kind] : {std::pair{std::string_view("true"), Kind::True}, std::pair{std::string_view("false"), Kind::False},
                            std::pair{std::string_view("null"), Kind::Null}})
    if (text_.substr(pos_, word.size()) == word) {
      // Only the word itself is matched. In "truex" the leftover x is then refused by read(),
      // which expects a comma, a closing bracket or the end of the text.
      scalar(kind, pos_, word.size());
      pos_ += word.size();
      return true;
    }
  const std::size_t end = json_number_end(text_, pos_);
  // A number past a double's range is refused, as the parsed form refuses it.
  if (end == std::string_view::npos || !json_number_in_range(text_.substr(pos_, end - pos_))) return false;
  scalar(Kind::Number, pos_, end - pos_);
  pos_ = end;
  return true;
}

// Each pass of the loop either closes the innermost open container or reads one more element of
// it. Start from a fresh object: the tokens and buffers of an earlier read aren't cleared.
bool Tokens::read(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  text_ = text;
  tokens_.reserve(text.size() / kBytesPerToken);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  pos_ = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  skip_space();
  if (!value()) return false;
  while (!open_.empty()) {
    skip_space();
    const Node container = open_.back();
    const bool object = tokens_[container].kind == Kind::Object;
    const char closing = object ? '}' : ']';
    if (pos_ >= text_.size()) return false;
    // Nothing has been added since the container's own token, so this is its first element and no
    // comma is due.
    const bool empty = tokens_.size() == container + 1;
    if (text_[pos_] == closing) {
      ++pos_;
      // For [1,[2]] the inner array is token 2 and closes when four tokens exist, so its end is 4;
      // the outer one then closes with the same end.
      tokens_[container].end = narrow(tokens_.size());
      open_.pop_back();
      continue;
    }
    // After the comma an element is required, so a trailing comma as in [1,] fails when value()
    // meets the bracket.
    if (!empty) {
      if (text_[pos_] != ',') return false;
      ++pos_;
      skip_space();
    }
    if (object) {
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string()) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      skip_space();
    }
    if (!value()) return false;
  }
  skip_space();
  // Anything but white space after the outermost value makes the text invalid.
  return pos_ == text_.size();
}

// Gives a level from 1 to 6 for any tag: "h3" is 3, "h9" is 6, and "h0", "h" or "h2x" fall back to
// 1.
std::size_t heading_level(std::string_view tag) {
  while (!tag.empty() && tag.front() == 'h') tag.remove_prefix(1);
  if (tag.empty()) return 1;
  std::size_t level = 0;
  for (const char c : tag) {
    if (c < '0' || c > '9') return 1;
    // The cap keeps a long run of digits from overflowing; the value only has to stay above 6 for
    // the final clamp.
    level = std::min<std::size_t>(level * 10 + static_cast<std::size_t>(c - '0'), 1000);
  }
  if (level == 0) return 1;
  return std::min<std::size_t>(level, 6);
}

// Plain text of any node: "\n" for line breaks, list items joined with "\n", equations in their
// dollar form, otherwise the concatenated text. Iterative: stored documents may nest deeply.
template <typename View>
std::string plain_text_of(const View& view, typename View::Node node) {
  using Node = typename View::Node;
  std::string out;
  struct Frame {
    std::vector<Node> children;
    std::size_t next;
    bool list;
  };
  // Each frame is a container being written. Pushing a child's frame suspends its parent, so the
  // child's text is complete before the next sibling starts.
  std::vector<Frame> stack;
  const auto visit = [&](Node n) {
    if (!view.is_object(n)) return;
    const std::string_view type = view.string_of(view.member(n, "type"));
    if (type == "linebreak") {
      out += '\n';
      return;
    }
    if (type == "tab") {
      out += '\t';
      return;
    }
    if (type == "equation") {
      // Only an explicit inline = false gives the display form; a missing member means inline.
      const char* fence = view.is_boolean(view.member(n, "inline"), false) ? "$$" : "$";
      out += fence;
      out += view.string_of(view.member(n, "equation"));
      out += fence;
      return;
    }
    const Node children = view.member(n, "children");
    // Having the member at all makes the node a container, so its "text" isn't read even if the
    // children are empty or not an array.
    if (children != View::kNone) {
      Frame frame{{}, 0, type == "list"};
      view.each(children, [&](Node child) { frame.children.push_back(child); });
      if (!frame.children.empty()) stack.push_back(std::move(frame));
      return;
    }
    out += view.string_of(view.member(n, "text"));
  };
  visit(node);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    if (top.list && top.next > 0) out += '\n';
    const Node child = top.children[top.next++];
    visit(child);  // may grow the stack; `top` is not used afterwards
  }
  return out;
}

// Recursion is bounded by the depth passed along, where a step may add more than one because it
// passes several node levels at once (list and item, or table, row and cell). A new recursive path
// has to raise it too, or deep documents could overflow the call stack.
template <typename View>
class Writer {
 public:
  using Node = typename View::Node;

  Writer(const View& view, const MarkdownWriteOptions& options) : view_(view), options_(options) {}

  // Blocks that come out blank, such as page breaks and empty paragraphs, are dropped so that they
  // leave no gaps when the results are joined.
  std::vector<std::string> blocks(Node nodes, int depth) {
    std::vector<std::string> out;
    view_.each(nodes, [&](Node node) {
      std::string text = block(node, depth);
      if (!is_blank(text)) out.push_back(std::move(text));
    });
    return out;
  }

  std::string block(Node node, int depth) {
    if (depth > kMaxDepth) return plain_text_of(view_, node);
    const std::string_view type = type_of(node);
    const Node children = children_of(node);
    if (type == "paragraph") {
      // A paragraph holding nothing but a display equation gets its fences on lines of their own.
      // With text beside it, the equation goes through inline_node and stays on the line as
      // $$...$$.
      Node only = View::kNone;
      std::size_t count = 0;
      view_.each(children, [&](Node child) {
        if (count++ == 0) only = child;
      });
      if (count == 1 && type_of(only) == "equation" && view_.is_boolean(view_.member(only, "inline"), false))
        return "$$\n" + std::string(member_text(only, "equation")) + "\n$$";
      return inlines(children, depth + 1);
    }
    if (type == "heading") {
      const std::size_t level = heading_level(member_text(node, "tag"));
      return std::string(level, '#') + " " + inlines(children, depth + 1);
    }
    if (type == "quote") return quote(inlines(children, depth + 1));
    if (type == "code") return "```" + std::string(member_text(node, "language")) + "\n" + code(children) + "\n```";
    if (type == "list") return list(node, 0, depth);
    if (type == "horizontalrule") return "---";
    if (type == "pagebreak") return {};
    if (type == "table") return table(node, depth);
    // Other types are written as inline content, so a link at block level works and an unknown
    // container still gives the text of its children.
    std::string out;
    inline_node(out, node, depth);
    return out;
  }

  std::string inlines(Node nodes, int depth) {
    std::string out;
    view_.each(nodes, [&](Node node) { inline_node(out, node, depth); });
    return out;
  }

  void inline_node(std::string& out, Node node, int depth) {
    if (depth > kMaxDepth) {
      out += plain_text_of(view_, node);
      return;
    }
    const std::string_view type = type_of(node);
    if (type == "text") {
      text_node(out, node);
    } else if (type == "linebreak") {
      out += '\n';
    } else if (type == "tab") {
      out += '\t';
    } else if (type == "link" || type == "autolink") {
      out += '[';
      out += inlines(children_of(node), depth + 1);
      out += "](";
      out += member_text(node, "url");
      out += ')';
    } else if (type == "image") {
      const std::string_view src = member_text(node, "src");
      out += "![";
      out += member_text(node, "altText");
      out += "](";
      // A data: source carries the whole image in its URL, so a short placeholder keeps those
      // bytes out of the Markdown.
      out += src.starts_with("data:") ? std::string_view("embedded-image") : src;
      out += ')';
    } else if (type == "equation") {
      const char* fence = view_.is_boolean(view_.member(node, "inline"), false) ? "$$" : "$";
      out += fence;
      out += member_text(node, "equation");
      out += fence;
    } else if (type == "youtube") {
      std::string_view base = options_.youtube_base;
      while (base.ends_with('/')) base.remove_suffix(1);
      out += "[YouTube video](";
      out += base;
      out += "/watch?v=";
      out += form_encode(member_text(node, "videoId"));
      out += ')';
    } else if (view_.member(node, "children") != View::kNone) {
      // Unknown containers are transparent: their own type leaves no trace, but their children are
      // written in place.
      view_.each(children_of(node), [&](Node child) { inline_node(out, child, depth + 1); });
    } else {
      out += member_text(node, "text");
    }
  }

  // Returns lines joined by "\n" with none at the end. indent_depth counts list levels for the
  // two-space indent, while depth guards the recursion; the two grow at different rates.
  std::string list(Node node, std::size_t indent_depth, int depth) {
    if (depth > kMaxDepth) return plain_text_of(view_, node);
    const std::string_view list_type = member_text(node, "listType");
    const bool numbered = list_type == "number";
    const bool check = list_type == "check";
    std::int64_t counter = view_.integer_of(view_.member(node, "start")).value_or(1);
    const std::string indent(indent_depth * 2, ' ');
    std::string out;
    const auto add_line = [&out](std::string_view line) {
      if (!out.empty()) out += '\n';
      out.append(line);
    };
    view_.each(children_of(node), [&](Node item) {
      std::vector<Node> nested;
      std::string rest;
      bool has_rest = false;
      view_.each(children_of(item), [&](Node child) {
        if (type_of(child) == "list") {
          nested.push_back(child);
        } else {
          has_rest = true;
          inline_node(rest, child, depth + 2);
        }
      });
      // An item that holds only nested lists gets no line and uses no number: with start 3, the
      // items "a", a nested list and "b" give 3. for "a" and 4. for "b". An item with no children
      // still gets its bare marker.
      if (has_rest || nested.empty()) {
        std::string line = indent;
        if (numbered) {
          line += std::to_string(counter);
          line += '.';
        } else if (check) {
          line += view_.is_boolean(view_.member(item, "checked"), true) ? "- [x]" : "- [ ]";
        } else {
          line += '-';
        }
        line += ' ';
        // A line break inside an item becomes a space, so each item keeps to a single line.
        for (char& c : rest) {
          if (c == '\n') c = ' ';
        }
        line += rest;
        add_line(line);
        // Wraps instead of overflowing on absurd start values.
        counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1);
      }
      // Nested lists follow the item's own line even if inline content came after them in the
      // node.
      for (Node sub : nested) {
        const std::string text = list(sub, indent_depth + 1, depth + 2);
        if (!text.empty()) add_line(text);
      }
    });
    return out;
  }

  // Code content, iterative: it may come from any stored document.
  std::string code(Node nodes) {
    std::string out;
    struct Frame {
      std::vector<Node> children;
      std::size_t next;
    };
    std::vector<Frame> stack;
    const auto open = [&](Node array) {
      Frame frame{{}, 0};
      view_.each(array, [&](Node child) { frame.children.push_back(child); });
      if (!frame.children.empty()) stack.push_back(std::move(frame));
    };
    open(nodes);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next >= top.children.size()) {
        stack.pop_back();
        continue;
      }
      // The index is advanced before open() is called, because that may reallocate the stack and
      // leave `top` dangling.
      const Node node = top.children[top.next++];
      const std::string_view type = type_of(node);
      if (type == "linebreak") {
        out += '\n';
      } else if (type == "tab") {
        out += '\t';
      } else if (view_.member(node, "children") != View::kNone) {
        open(children_of(node));  // `top` is not used afterwards
      } else {
        // Text is copied without its format marks, since Markdown would show them literally inside
        // a code block.
        out += member_text(node, "text");
      }
    }
    return out;
  }

 private:
  std::string_view type_of(Node node) const { return member_text(node, "type"); }
  std::string_view member_text(Node node, const char* key) const { return view_.string_of(view_.member(node, key)); }
  // The children array, or none when the member is missing or not an array.
  Node children_of(Node node) const {
    const Node children = view_.member(node, "children");
    return view_.is_array(children) ? children : View::kNone;
  }

  // Prefixes every line, blank ones included, so the quote isn't split: "a\n\nb" becomes "> a", ">
  // " and "> b". Empty text gives an empty string, which blocks() then drops.
  static std::string quote(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!out.empty()) out += '\n';
      out += "> ";
      out += line;
      pos = nl + 1;
    }
    return out;
  }

  void text_node(std::string& out, Node node) const {
    const std::string_view t = member_text(node, "text");
    const std::int64_t format = view_.integer_of(view_.member(node, "format")).value_or(0);
    // Marks around blank text wouldn't be read as emphasis, so it is written bare.
    if (format == 0 || is_blank(t)) {
      out += t;
      return;
    }
    // Code excludes the other formats, as marks inside back-ticks would appear as plain
    // characters.
    if (format & kFormatCode) {
      out += '`';
      out += t;
      out += '`';
      return;
    }
    // Closing marks must mirror the opening ones. Format 7 (1 + 2 + 4) opens with ***~~ and closes
    // with ~~***; reversing by character works because each mark repeats one character.
    std::string marks;
    if (format & kFormatBold) marks += "**";
    if (format & kFormatItalic) marks += "*";
    if (format & kFormatStrikethrough) marks += "~~";
    out += marks;
    out += t;
    out.append(marks.rbegin(), marks.rend());
  }

  // A Markdown row must fit on one line, so a cell's blocks are joined with spaces and its line
  // breaks become spaces too.
  std::string table(Node node, int depth) {
    std::string out;
    bool first_row = true;
    view_.each(children_of(node), [&](Node row) {
      std::string line = "| ";
      std::size_t cells = 0;
      view_.each(children_of(row), [&](Node cell) {
        if (cells > 0) line += " | ";
        ++cells;
        std::string text;
        for (const std::string& b : blocks(children_of(cell), depth + 3)) {
          if (!text.empty()) text += ' ';
          text += b;
        }
        // An unescaped bar in the text would start a new cell.
        text = replace_all(text, "|", "\\|");
        for (char& c : text) {
          if (c == '\n') c = ' ';
        }
        line += text;
      });
      line += " |";
      if (!out.empty()) out += '\n';
      out += line;
      // The first row serves as the header whatever the node says, and its cell count sets the
      // separator: two cells give "| --- | --- |".
      if (first_row) {
        first_row = false;
        std::string separator;
        for (std::size_t k = 0; k < cells; ++k) {
          if (k > 0) separator += '|';
          separator += " --- ";
        }
        out += "\n|";
        out += separator;
        out += '|';
      }
    });
    return out;
  }

  // Both references are borrowed, so the view and the options must outlive the Writer.
  const View& view_;
  const MarkdownWriteOptions& options_;
};

}  // namespace

std::string_view node_type(const Json& node) {
  return string_member(node, "type");
}

std::string_view string_member(const Json& node, const char* key) {
  return JsonView().string_of(JsonView().member(&node, key));
}

// Always returns an array to loop over: the empty one stands in when the member is missing or has
// another type.
const Json& node_children(const Json& node) {
  const Json* children = JsonView().member(&node, "children");
  return children && children->is_array() ? *children : empty_array();
}

std::vector<std::string> lexical_to_markdown(const Json& nodes, const MarkdownWriteOptions& options) {
  JsonView view;
  return Writer(view, options).blocks(&nodes, 0);
}

std::string block_to_markdown(const Json& node, const MarkdownWriteOptions& options) {
  JsonView view;
  return Writer(view, options).block(&node, 0);
}

std::string inline_to_markdown(const Json& nodes, const MarkdownWriteOptions& options) {
  JsonView view;
  return Writer(view, options).inlines(&nodes, 0);
}

// Here `depth` is the list's indent level, so 1 puts two spaces before its outermost items; the
// recursion count starts at 0 regardless.
std::string list_to_markdown(const Json& list, std::size_t depth, const MarkdownWriteOptions& options) {
  JsonView view;
  return Writer(view, options).list(&list, depth, 0);
}

std::string code_text(const Json& nodes) {
  JsonView view;
  // The temporary options live until the end of this full expression, which covers the whole call.
  // Storing the Writer in a variable would leave its reference dangling.
  return Writer(view, MarkdownWriteOptions{}).code(&nodes);
}

std::string plain_text(const Json& node) { return plain_text_of(JsonView(), &node); }

// Text that isn't JSON, isn't an object or has no root gives an empty string, the same result as a
// document without content.
std::string lexical_json_to_markdown(std::string_view content_json, const MarkdownWriteOptions& options) {
  Tokens document;
  // Token 0 is the outermost value, present once read() has succeeded, so the order of these two
  // tests matters.
  if (!document.read(content_json) || !document.is_object(0)) return {};
  const auto root = document.member(0, "root");
  if (root == Tokens::kNone) return {};
  std::string out;
  // blocks() returns its vector by value, so the loop can run over it after the temporary Writer
  // is gone. The blank line put between blocks keeps Markdown from merging neighbouring
  // paragraphs.
  for (const std::string& block : Writer(document, options).blocks(
           document.is_array(document.member(root, "children")) ? document.member(root, "children") : Tokens::kNone, 0)) {
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

}  // namespace drelva::mcp
