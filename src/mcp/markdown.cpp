/*
 * Turns Markdown into the editor's JSON document and a plain-text copy of its content. A block
 * pass splits the sanitized text into lines and groups them, calling an inline pass for the
 * characters within them; both build one tree of nodes, which is then written as JSON text or
 * converted to Json values. The `rich` flag decides whether formatting, formulas, code and rules
 * become nodes of their own or are reduced to text. The parsers cache forward searches over a
 * single text, so each object serves one text and reads it from front to back.
 */
#include "mcp/markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace drelva::mcp {
namespace {

// A document nests at most kMaxStoredJsonDepth JSON levels, what the export
// carries. A list block sits at level 4 (below the document, the root and its
// children); each list level costs 4 (the list, its children, the item, the
// item's children), and an item's content up to 3 more (a link, its children,
// a text). Lists nest at most kMaxListDepth levels below the first; deeper
// entries join the innermost list so no text is lost.
constexpr int kTopListLevel = 4;
constexpr int kListLevelCost = 4;
constexpr int kItemContentDepth = 3;
// This is the condition of the static_assert below solved for the depth, rounded down. If the
// limit were 100, it would give 90 / 4 = 22: the deepest list's items would then reach level 4 + 4
// * 23 + 3 - 1 = 98, while one more list level would need 102.
constexpr int kMaxListDepth =
    (kMaxStoredJsonDepth - kTopListLevel - kListLevelCost - kItemContentDepth + 1) / kListLevelCost;
static_assert(kTopListLevel + kListLevelCost * (kMaxListDepth + 1) + kItemContentDepth - 1 <= kMaxStoredJsonDepth);
// Inline marks cannot nest deeper than a handful of levels by construction;
// this is only a backstop.
constexpr int kMaxInlineDepth = 32;

// ---- character classes ------------------------------------------------------

bool is_blank_char(char c) {
  return c == ' ' || c == '\t';
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// ---- document nodes ---------------------------------------------------------

// The converter builds this compact tree and writes JSON text from it
// directly; building nlohmann values for every node costs several times
// more than the whole parse.
enum class Kind : std::uint8_t {
  Text,
  LineBreak,
  Equation,
  HorizontalRule,
  Paragraph,
  Heading,
  Quote,
  Code,
  List,
  ListItem,
  Link,
};

enum class ListType : std::uint8_t { Bullet, Number, Check };

// One struct serves all kinds, so `flag`, `number` and `text` mean something only together with
// `kind`. A new use of a field has to be handled in append_plain_text, append_json and to_json
// alike.
struct Node {
  Kind kind = Kind::Text;
  bool flag = false;     // equation: inline; list item: has a check box
  bool checked = false;  // list item
  ListType list_type = ListType::Bullet;
  std::int64_t number = 0;  // text: format; heading: level; list: start; list item: value
  std::string text;         // text: characters; equation: formula; code: language; link: url
  std::vector<Node> children;
};

using Nodes = std::vector<Node>;

Node leaf(Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

Node text_node(std::string text, std::int64_t format) {
  Node node;
  node.kind = Kind::Text;
  node.number = format;
  node.text = std::move(text);
  return node;
}

Node equation_node(std::string_view formula, bool is_inline) {
  Node node = leaf(Kind::Equation);
  node.text = std::string(trim_ws(formula));
  node.flag = is_inline;
  return node;
}

Node element_node(Kind kind, Nodes children = {}) {
  Node node = leaf(kind);
  node.children = std::move(children);
  return node;
}

// Appends a run of text, merging it into the previous text node when that one
// carries the same format.
void write_run(Nodes& out, std::string_view run, std::int64_t format) {
  if (run.empty()) return;
  // Adjacent spans can end up with equal formats: "**a****b**" is parsed as two bold spans but
  // stored as the single text "ab".
  if (!out.empty() && out.back().kind == Kind::Text && out.back().number == format) {
    out.back().text.append(run);
    return;
  }
  out.push_back(text_node(std::string(run), format));
}

// Gives the text a reader would see: formulas get their dollar signs back, while link addresses,
// code languages and horizontal rules leave no trace. Children are simply joined, except in a
// list, whose items are separated by line feeds.
void append_plain_text(const Node& node, std::string& out) {
  switch (node.kind) {
    case Kind::Text: out += node.text; return;
    case Kind::LineBreak: out += '\n'; return;
    case Kind::Equation:
      out += node.flag ? "$" : "$$";
      out += node.text;
      out += node.flag ? "$" : "$$";
      return;
    case Kind::HorizontalRule: return;
    case Kind::List:
      for (std::size_t k = 0; k < node.children.size(); ++k) {
        if (k > 0) out += '\n';
        append_plain_text(node.children[k], out);
      }
      return;
    default:
      for (const Node& child : node.children) append_plain_text(child, out);
  }
}

// These names go into the stored JSON. The switch has no default, so a compiler that warns about
// unhandled enumerators can point out a kind added without a name.
const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::LineBreak: return "linebreak";
    case Kind::Equation: return "equation";
    case Kind::HorizontalRule: return "horizontalrule";
    case Kind::Paragraph: return "paragraph";
    case Kind::Heading: return "heading";
    case Kind::Quote: return "quote";
    case Kind::Code: return "code";
    case Kind::List: return "list";
    case Kind::ListItem: return "listitem";
    case Kind::Link: return "link";
  }
  return "";
}

const char* list_type_name(ListType type) {
  switch (type) {
    case ListType::Bullet: return "bullet";
    case ListType::Number: return "number";
    case ListType::Check: return "check";
  }
  return "";
}

// The longest 64-bit value, with its sign, takes 20 characters, so the buffer always suffices and
// `ec` needs no check.
void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Declared ahead because append_element_head and append_json call each other for nested nodes.
void append_json(const Node& node, std::string& out);

// Writes the fields shared by the nodes with children and leaves the object open; append_json adds
// the fields of the kind and the closing brace.
void append_element_head(const Node& node, std::string& out) {
  out += "{\"children\":[";
  for (std::size_t k = 0; k < node.children.size(); ++k) {
    if (k > 0) out += ',';
    append_json(node.children[k], out);
  }
  out += "],\"direction\":null,\"format\":\"\",\"indent\":0,\"type\":\"";
  out += type_name(node.kind);
  out += "\",\"version\":1";
}

// Writes the same fields as to_json, which builds Json values instead of text. A field changed in
// one has to be changed in the other, or the two routes store different documents.
void append_json(const Node& node, std::string& out) {
  switch (node.kind) {
    case Kind::Text:
      out += "{\"detail\":0,\"format\":";
      append_integer(out, node.number);
      out += ",\"mode\":\"normal\",\"style\":\"\",\"text\":";
      append_json_string(out, node.text);
      out += ",\"type\":\"text\",\"version\":1}";
      return;
    case Kind::LineBreak: out += "{\"type\":\"linebreak\",\"version\":1}"; return;
    case Kind::HorizontalRule: out += "{\"type\":\"horizontalrule\",\"version\":1}"; return;
    case Kind::Equation:
      out += "{\"type\":\"equation\",\"version\":1,\"equation\":";
      append_json_string(out, node.text);
      out += node.flag ? ",\"inline\":true}" : ",\"inline\":false}";
      return;
    default: break;
  }
  append_element_head(node, out);
  switch (node.kind) {
    case Kind::Paragraph: out += ",\"textFormat\":0,\"textStyle\":\"\""; break;
    case Kind::Heading:
      out += ",\"tag\":\"h";
      append_integer(out, node.number);
      out += '"';
      break;
    case Kind::Code:
      out += ",\"language\":";
      append_json_string(out, node.text);
      break;
    case Kind::List:
      out += ",\"listType\":\"";
      out += list_type_name(node.list_type);
      out += "\",\"start\":";
      append_integer(out, node.number);
      // A check list is tagged "ul" even when its entries were numbered in the Markdown.
      out += node.list_type == ListType::Number ? ",\"tag\":\"ol\"" : ",\"tag\":\"ul\"";
      break;
    case Kind::ListItem:
      out += ",\"value\":";
      append_integer(out, node.number);
      // An item without a check box carries no "checked" field at all, which differs from an
      // unchecked one.
      if (node.flag) out += node.checked ? ",\"checked\":true" : ",\"checked\":false";
      break;
    case Kind::Link:
      out += ",\"rel\":\"noreferrer\",\"target\":null,\"title\":null,\"url\":";
      append_json_string(out, node.text);
      break;
    default: break;
  }
  out += '}';
}

Json element_json(std::string_view type, Json children) {
  Json node = Json::object();
  node["children"] = std::move(children);
  node["direction"] = nullptr;
  node["format"] = "";
  node["indent"] = 0;
  node["type"] = type;
  node["version"] = 1;
  return node;
}

// The counterpart of append_json for callers that go on working with the blocks as Json values.
// Leaf kinds return early; the others convert their children first and then add the fields of
// their kind.
Json to_json(const Node& node) {
  switch (node.kind) {
    case Kind::Text: return make_text_node(node.text, node.number);
    case Kind::LineBreak: return make_linebreak_node();
    case Kind::HorizontalRule: {
      Json out = Json::object();
      out["type"] = "horizontalrule";
      out["version"] = 1;
      return out;
    }
    case Kind::Equation: {
      Json out = Json::object();
      out["type"] = "equation";
      out["version"] = 1;
      out["equation"] = node.text;
      out["inline"] = node.flag;
      return out;
    }
    default: break;
  }
  Json children = Json::array();
  for (const Node& child : node.children) children.push_back(to_json(child));
  if (node.kind == Kind::Paragraph) return make_paragraph_node(std::move(children));
  Json out = element_json(type_name(node.kind), std::move(children));
  switch (node.kind) {
    case Kind::Heading: out["tag"] = "h" + std::to_string(node.number); break;
    case Kind::Code: out["language"] = node.text; break;
    case Kind::List:
      out["listType"] = list_type_name(node.list_type);
      out["start"] = node.number;
      out["tag"] = node.list_type == ListType::Number ? "ol" : "ul";
      break;
    case Kind::ListItem:
      out["value"] = node.number;
      if (node.flag) out["checked"] = node.checked;
      break;
    case Kind::Link:
      out["rel"] = "noreferrer";
      out["target"] = nullptr;
      out["title"] = nullptr;
      out["url"] = node.text;
      break;
    default: break;
  }
  return out;
}

Json to_json(const Nodes& nodes) {
  Json out = Json::array();
  for (const Node& node : nodes) out.push_back(to_json(node));
  return out;
}

// ---- inline pass --------------------------------------------------------------

// Remembers the last search for one pattern. Scans only move forward, so a
// delimiter that never closes costs one pass over the text, not one per use.
class Finder {
 public:
  explicit Finder(std::string_view pattern) : pattern_(pattern) {}

  std::size_t find(std::string_view text, std::size_t from) {
    // No match lies between the old start and the old result, so the result also holds for a start
    // in between, and a failed search holds for every later start. If a search from 2 found 9, one
    // from 5 answers 9 at once and one from 10 searches again. The text is not compared, so a
    // Finder must stay with one text.
    if (valid_ && from_ <= from && (result_ == std::string_view::npos || result_ >= from)) return result_;
    valid_ = true;
    from_ = from;
    result_ = text.find(pattern_, from);
    return result_;
  }

 private:
  std::string_view pattern_;
  bool valid_ = false;
  std::size_t from_ = 0;
  std::size_t result_ = std::string_view::npos;
};

// Parses one span of text in which all characters share `format_`. A marked span inside it goes to
// a new InlineParser over just that part, with one more format bit; this confines its searches to
// the span and gives it caches of its own, since positions are relative to the part. Only a view
// is held, so the text must outlive the parser.
class InlineParser {
 public:
  InlineParser(std::string_view text, std::int64_t format, int depth)
      : s_(text), format_(format), depth_(depth) {}

  void parse_into(Nodes& out) {
    // Past the limit the rest is kept as text with its marks, so nothing is lost.
    if (depth_ > kMaxInlineDepth) {
      write_run(out, s_, format_);
      return;
    }
    // Collects ordinary characters until a node has to be written. It must be flushed before each
    // such node, or the text would land behind it.
    std::string run;
    const auto flush = [&] {
      write_run(out, run, format_);
      run.clear();
    };
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (i < n) {
      const char c = s_[i];
      // Formulas and the "\$" escape are recognized only in unformatted text: within "**$x$**" the
      // dollar signs stay characters.
      if (format_ == 0) {
        if (c == '\\' && i + 1 < n && s_[i + 1] == '$') {
          run += '$';
          i += 2;
          continue;
        }
        // A display formula inside a line. When it does not close, or holds only blanks, just this
        // one "$" becomes text and the next one is examined by itself.
        if (c == '$' && i + 1 < n && s_[i + 1] == '$') {
          const std::size_t close = dollar2_.find(s_, i + 2);
          if (close != std::string_view::npos) {
            const std::string_view part = s_.substr(i + 2, close - i - 2);
            if (!is_blank(part)) {
              flush();
              out.push_back(equation_node(part, false));
              i = close + 2;
              continue;
            }
          }
          run += c;
          ++i;
          continue;
        }
        // An opening "$" must not follow a letter or digit and must not stand before white space,
        // so "US$5" stays text.
        if (c == '$' && (i == 0 || !is_ascii_alnum(s_[i - 1])) && white_space_length_at(s_, i + 1) == 0 &&
            i + 1 < n) {
          const std::size_t close = inline_dollar_close(i + 1);
          // Equality would mean "$$", a formula without content.
          if (close != std::string_view::npos && close > i + 1) {
            flush();
            out.push_back(equation_node(s_.substr(i + 1, close - i - 1), true));
            i = close + 1;
            continue;
          }
          run += c;
          ++i;
          continue;
        }
      }
      if (c == '`') {
        const std::size_t close = backtick_.find(s_, i + 1);
        if (close != std::string_view::npos) {
          flush();
          // The content is written directly instead of being parsed, so marks inside a code span
          // stay characters.
          write_run(out, s_.substr(i + 1, close - i - 1), format_ | kFormatCode);
          i = close + 1;
          continue;
        }
      } else if (c == '*' && i + 1 < n && s_[i + 1] == '*') {
        // The double mark is tested before the single one. A mark that does not close falls
        // through to the end of the loop, which adds one character as text: in "**a*" the first
        // star becomes text and the second opens an italic "a".
        if (nested(out, run, i, 2, star2_, kFormatBold)) continue;
      } else if (c == '~' && i + 1 < n && s_[i + 1] == '~') {
        if (nested(out, run, i, 2, tilde2_, kFormatStrikethrough)) continue;
      } else if (c == '*') {
        if (nested(out, run, i, 1, star_, kFormatItalic)) continue;
      } else if (c == '_' && (i == 0 || !is_ascii_alnum(s_[i - 1]))) {
        const std::size_t close = underscore_.find(s_, i + 1);
        // Only the nearest "_" is tried as the closing one. In "_a_b_" it is followed by a letter,
        // so the whole text stays as written; likewise an underscore inside a name such as
        // snake_case opens nothing.
        if (close != std::string_view::npos && close > i + 1 &&
            (close + 1 == n || !is_ascii_alnum(s_[close + 1]))) {
          flush();
          InlineParser inner(s_.substr(i + 1, close - i - 1), format_ | kFormatItalic, depth_ + 1);
          inner.parse_into(out);
          i = close + 1;
          continue;
        }
      } else if (c == '[') {
        const std::size_t mid = link_mid_.find(s_, i + 1);
        if (mid != std::string_view::npos) {
          // The address runs to the first ")" after "](" and is kept as written. The label is
          // parsed with the current format, so marks in it become children of the link.
          const std::size_t end = paren_.find(s_, mid + 2);
          if (end != std::string_view::npos) {
            flush();
            Node link = leaf(Kind::Link);
            link.text = std::string(s_.substr(mid + 2, end - mid - 2));
            InlineParser inner(s_.substr(i + 1, mid - i - 1), format_, depth_ + 1);
            inner.parse_into(link.children);
            out.push_back(std::move(link));
            i = end + 1;
            continue;
          }
        }
      }
      run += c;
      ++i;
    }
    flush();
  }

 private:
  // A span between `width`-character delimiters parsed again with one more
  // format bit; false when it does not close.
  bool nested(Nodes& out, std::string& run, std::size_t& i, std::size_t width, Finder& finder,
              std::int64_t bit) {
    const std::size_t close = finder.find(s_, i + width);
    // An empty span such as "****" is not a span. Returning false leaves `run` and `i` untouched,
    // so the caller can still add the character as text.
    if (close == std::string_view::npos || close == i + width) return false;
    // The pending text stands before the span, so it has to be written before the inner parser
    // appends to `out`.
    write_run(out, run, format_);
    run.clear();
    InlineParser inner(s_.substr(i + width, close - i - width), format_ | bit, depth_ + 1);
    inner.parse_into(out);
    i = close + width;
    return true;
  }

  // First "$" at or after `from` that may close an inline formula: not
  // directly after white space or a backslash, not followed by a digit.
  std::size_t inline_dollar_close(std::size_t from) {
    // The reuse rule of Finder applies here too, because the tests below look only at the
    // neighbours of a "$" and never at `from`.
    if (dollar_valid_ && dollar_from_ <= from &&
        (dollar_result_ == std::string_view::npos || dollar_result_ >= from))
      return dollar_result_;
    dollar_valid_ = true;
    dollar_from_ = from;
    std::size_t k = from;
    while ((k = s_.find('$', k)) != std::string_view::npos) {
      const bool after_space = white_space_length_before(s_, k) > 0;
      const bool after_backslash = k > 0 && s_[k - 1] == '\\';
      // Keeps prices from turning into formulas: in "$5-$6" the second "$" stands before a digit,
      // so it cannot close and both stay text.
      const bool before_digit = k + 1 < s_.size() && is_ascii_digit(s_[k + 1]);
      if (!after_space && !after_backslash && !before_digit) break;
      ++k;
    }
    dollar_result_ = k;
    return k;
  }

  std::string_view s_;
  std::int64_t format_;
  int depth_;
  Finder backtick_{"`"};
  Finder star2_{"**"};
  Finder tilde2_{"~~"};
  Finder star_{"*"};
  Finder underscore_{"_"};
  Finder link_mid_{"]("};
  Finder paren_{")"};
  Finder dollar2_{"$$"};
  bool dollar_valid_ = false;
  std::size_t dollar_from_ = 0;
  std::size_t dollar_result_ = std::string_view::npos;
};

// Inline content of one line in the given mode, appended to `out`.
void append_inline(Nodes& out, std::string_view text, bool rich) {
  if (rich) {
    InlineParser(text, 0, 0).parse_into(out);
    return;
  }
  // Plain mode parses as well, in order to drop the marks, and then joins everything into one
  // unformatted text: "**a** b" becomes "a b", and a link keeps only its label. A line that yields
  // nothing adds no node.
  Nodes nodes;
  InlineParser(text, 0, 0).parse_into(nodes);
  std::string flat;
  for (const Node& node : nodes) append_plain_text(node, flat);
  if (!flat.empty()) out.push_back(text_node(std::move(flat), 0));
}

// Inline content of several lines with a line break between consecutive ones.
Nodes inline_lines(const std::vector<std::string_view>& lines, bool rich) {
  Nodes children;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // An empty line adds only its break, so blank lines within a quote survive.
    if (k > 0) children.push_back(leaf(Kind::LineBreak));
    append_inline(children, lines[k], rich);
  }
  return children;
}

// ---- block pass -----------------------------------------------------------------

std::pair<std::size_t, std::string_view> heading_at(std::string_view s) {
  std::size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  // Needs one to six "#" and a blank after them: "## Plan" gives level 2 and "Plan", while "#tag"
  // and a lone "##" give level 0, which means no heading.
  if (hashes == 0 || hashes > 6 || hashes >= s.size() || !is_blank_char(s[hashes])) return {0, {}};
  return {hashes, trim_ws(s.substr(hashes))};
}

bool is_horizontal_rule(std::string_view line) {
  const std::string_view t = trim_ws(line);
  if (t.size() < 3) return false;
  const char c = t[0];
  if (c != '-' && c != '*' && c != '_') return false;
  // Every character must be the same, so "---" is a rule but "- - -" is not.
  return std::all_of(t.begin(), t.end(), [c](char x) { return x == c; });
}

std::optional<MarkdownListEntry> parse_list_entry(std::string_view raw) {
  // `line` may point into this string, so it has to live until the entry's text is copied at the
  // end.
  std::string expanded;
  std::string_view line = raw;
  if (raw.find('\t') != std::string_view::npos) {
    expanded.reserve(raw.size() + 8);
    for (char c : raw) {
      if (c == '\t')
        expanded += "    ";
      else
        expanded += c;
    }
    line = expanded;
  }
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  std::string_view rest = line.substr(indent);
  MarkdownListEntry entry;
  // Two spaces make a level and an odd one is dropped: three spaces give level 1. A leading tab
  // counts as four spaces, thus two levels.
  entry.level = indent / 2;
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    entry.ordered = false;
    entry.number = 1;
    rest.remove_prefix(2);
  } else {
    // Counting stops at ten digits, just enough to tell a number that is too long from one of
    // nine, the most accepted; the value therefore cannot overflow. "12) a" gives number 12 and
    // text "a", while "12)a" is no entry.
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && is_ascii_digit(rest[digits])) ++digits;
    if (digits == 0 || digits > 9 || digits + 1 >= rest.size() ||
        (rest[digits] != '.' && rest[digits] != ')') || rest[digits + 1] != ' ')
      return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t k = 0; k < digits; ++k) number = number * 10 + (rest[k] - '0');
    entry.ordered = true;
    entry.number = number;
    rest.remove_prefix(digits + 2);
  }
  // The box must be followed by a space; otherwise its characters stay part of the text.
  if (rest.starts_with("[ ] ")) {
    entry.checked = false;
    rest.remove_prefix(4);
  } else if (rest.starts_with("[x] ") || rest.starts_with("[X] ")) {
    entry.checked = true;
    rest.remove_prefix(4);
  }
  entry.text = std::string(trim_ws(rest));
  return entry;
}

Node build_list(const std::vector<MarkdownListEntry>& entries, std::size_t& position, std::size_t level,
                bool rich, int depth) {
  // Uses up the entries that belong to one list, starting at `position`, which must be a valid
  // index, and leaves `position` at the first entry that does not belong. The first entry decides
  // the kind of the whole list.
  const MarkdownListEntry& first = entries[position];
  const bool ordered = first.ordered;
  const bool check = first.checked.has_value();
  Node list = leaf(Kind::List);
  list.list_type = check ? ListType::Check : (ordered ? ListType::Number : ListType::Bullet);
  list.number = ordered ? first.number : 1;
  // Only the first number of the Markdown counts; the items are numbered on from it, so "3."
  // followed by "7." gives 3 and 4.
  std::int64_t counter = list.number;
  while (position < entries.size()) {
    const MarkdownListEntry& entry = entries[position];
    std::size_t entry_level = entry.level;
    // At the deepest level allowed, deeper entries are treated as this list's own instead of
    // opening another one.
    if (depth >= kMaxListDepth && entry_level > level) entry_level = level;
    if (entry_level < level) break;
    Node item = leaf(Kind::ListItem);
    item.number = counter;
    if (entry_level == level) {
      // An entry of another kind ends the list even at the same level. The calling loop then
      // starts a new list with it, so "- a" followed by "1. b" makes two.
      if (entry.ordered != ordered || entry.checked.has_value() != check) break;
      append_inline(item.children, entry.text, rich);
      if (check) {
        item.flag = true;
        item.checked = *entry.checked;
      }
      ++counter;
      ++position;
    } else {
      // A nested list sits in an item of its own, and the counter does not move for it. With
      // levels 0, 1, 0 the outer items get the values 1, 2, 2: the middle one only wraps the inner
      // list. Passing the entry's own level guarantees that the call uses at least that entry.
      item.children.push_back(build_list(entries, position, entry.level, rich, depth + 1));
    }
    list.children.push_back(std::move(item));
  }
  return list;
}

// Splits the text into lines once and then groups them into blocks. The lines are views, so the
// text must outlive the parser, while the nodes it returns own copies.
class BlockParser {
 public:
  BlockParser(std::string_view text, bool rich) : rich_(rich) {
    // Lines at line feeds, a carriage return before a line feed dropped,
    // no empty last line, trailing white space removed.
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      lines_.push_back(trim_ws_end(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    // For every line, the first line at or after it whose trimmed text ends
    // with "$$": display formulas find their closing line in constant time.
    dollar_close_.assign(lines_.size() + 1, kNone);
    for (std::size_t k = lines_.size(); k-- > 0;) {
      dollar_close_[k] = trim_ws_start(lines_[k]).ends_with("$$") ? k : dollar_close_[k + 1];
    }
  }

  // The tests run in a fixed order at the current line, and each branch moves `i` past what it
  // used, so the loop always ends. Fences and display formulas come first because they take in
  // following lines whatever those look like.
  Nodes run() {
    Nodes blocks;
    std::size_t i = 0;
    while (i < lines_.size()) {
      const std::string_view line = lines_[i];
      const std::string_view s = trim_ws_start(line);
      if (s.empty()) {
        ++i;
        continue;
      }
      if (s.starts_with("```")) {
        i = code_block(blocks, i, s);
        continue;
      }
      if (auto formula = display_formula_at(i)) {
        Node paragraph = leaf(Kind::Paragraph);
        // In plain mode the formula stays readable as text, with its dollar signs.
        if (rich_)
          paragraph.children.push_back(equation_node(formula->first, false));
        else
          paragraph.children.push_back(text_node("$$" + formula->first + "$$", 0));
        blocks.push_back(std::move(paragraph));
        i = formula->second;
        continue;
      }
      if (auto [level, title] = heading_at(s); level > 0) {
        Node heading = leaf(Kind::Heading);
        heading.number = static_cast<std::int64_t>(level);
        append_inline(heading.children, title, rich_);
        blocks.push_back(std::move(heading));
        ++i;
        continue;
      }
      if (is_horizontal_rule(line)) {
        // In plain mode a rule is dropped, yet it still separates the blocks around it.
        if (rich_) blocks.push_back(leaf(Kind::HorizontalRule));
        ++i;
        continue;
      }
      // Consecutive lines with ">" form one quote. Repeated marks do not nest: ">> a" gives the
      // line "a" of the same quote.
      if (s.starts_with(">")) {
        std::vector<std::string_view> parts;
        while (i < lines_.size()) {
          std::string_view q = trim_ws_start(lines_[i]);
          if (!q.starts_with(">")) break;
          while (q.starts_with(">")) q.remove_prefix(1);
          parts.push_back(trim_ws_start(q));
          ++i;
        }
        blocks.push_back(element_node(Kind::Quote, inline_lines(parts, rich_)));
        continue;
      }
      if (auto entry = parse_list_entry(line)) {
        i = list_block(blocks, i, std::move(*entry));
        continue;
      }
      // The first line is taken without asking ends_paragraph, so progress is certain even for a
      // line such as an unclosed "$$ x".
      std::vector<std::string_view> parts{s};
      ++i;
      while (i < lines_.size() && !ends_paragraph(i)) {
        parts.push_back(trim_ws_start(lines_[i]));
        ++i;
      }
      blocks.push_back(element_node(Kind::Paragraph, inline_lines(parts, rich_)));
    }
    return blocks;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t code_block(Nodes& blocks, std::size_t i, std::string_view s) {
    const std::string_view language = trim_ws(s.substr(3));
    // A fence that never closes takes everything up to the end of the text.
    std::size_t end = i + 1;
    while (end < lines_.size() && !trim_ws_start(lines_[end]).starts_with("```")) ++end;
    if (rich_) {
      Node code = leaf(Kind::Code);
      code.text = std::string(language);
      for (std::size_t k = i + 1; k < end; ++k) {
        // Breaks stand between lines, not after them, and an empty line adds nothing but its
        // break.
        if (k > i + 1) code.children.push_back(leaf(Kind::LineBreak));
        if (!lines_[k].empty()) code.children.push_back(text_node(std::string(lines_[k]), 0));
      }
      blocks.push_back(std::move(code));
    } else {
      // Plain mode has no code block, so each line becomes its own paragraph; its text is not
      // parsed for marks.
      for (std::size_t k = i + 1; k < end; ++k) {
        Node paragraph = leaf(Kind::Paragraph);
        paragraph.children.push_back(text_node(std::string(lines_[k]), 0));
        blocks.push_back(std::move(paragraph));
      }
    }
    // Skips the closing fence, if there is one, so that it does not open another block.
    return end < lines_.size() ? end + 1 : end;
  }

  // The formula and the index of the first line after it, when a display
  // formula starts at line i.
  std::optional<std::pair<std::string, std::size_t>> display_formula_at(std::size_t i) const {
    const std::string_view s = trim_ws_start(lines_[i]);
    if (!s.starts_with("$$")) return std::nullopt;
    // Four characters are needed so that the opening and closing marks do not overlap, as they
    // would in "$$$".
    if (s.size() >= 4 && s.ends_with("$$")) {
      const std::string_view middle = s.substr(2, s.size() - 4);
      // Another "$$" in the middle means several formulas on one line, as in "$$a$$ and $$b$$";
      // such a line is left to the inline pass.
      if (!is_blank(middle) && middle.find("$$") == std::string_view::npos)
        return std::pair{std::string(trim_ws(middle)), i + 1};
    }
    const std::string_view rest = s.substr(2);
    if (rest.find('$') != std::string_view::npos) return std::nullopt;
    // For the last line, i + 1 is one past the end; the extra element of the table answers kNone
    // there.
    const std::size_t close = dollar_close_[i + 1];
    if (close == kNone) return std::nullopt;
    std::string formula(rest);
    for (std::size_t k = i + 1; k <= close; ++k) {
      std::string_view part = trim_ws(lines_[k]);
      if (k == close) part.remove_suffix(2);
      formula += '\n';
      formula.append(part);
    }
    const std::string_view trimmed = trim_ws(formula);
    if (trimmed.empty()) return std::nullopt;
    return std::pair{std::string(trimmed), close + 1};
  }

  // Has to recognize the same block starts as run(); a kind tested only there would be swallowed
  // by a paragraph standing directly above it. A "$$" counts only when a formula really starts,
  // since otherwise it is ordinary text.
  bool ends_paragraph(std::size_t i) const {
    const std::string_view line = lines_[i];
    const std::string_view s = trim_ws_start(line);
    if (s.empty()) return true;
    if (s.starts_with("```") || s.starts_with(">")) return true;
    if (heading_at(s).first > 0) return true;
    if (is_horizontal_rule(line)) return true;
    if (parse_list_entry(line)) return true;
    return s.starts_with("$$") && display_formula_at(i).has_value();
  }

  std::size_t list_block(Nodes& blocks, std::size_t i, MarkdownListEntry first) {
    std::vector<MarkdownListEntry> entries;
    entries.push_back(std::move(first));
    ++i;
    while (i < lines_.size()) {
      const std::string_view line = lines_[i];
      if (auto entry = parse_list_entry(line)) {
        entries.push_back(std::move(*entry));
      } else if (!line.empty() && !is_blank(line) && is_blank_char(line[0])) {
        std::string& text = entries.back().text;
        text += ' ';
        text.append(trim_ws(line));
      } else {
        break;
      }
      ++i;
    }
    std::size_t position = 0;
    // One run of entries can hold lists of several kinds, which become neighbouring blocks. Each
    // starts at the level of its own first entry, so every call uses at least one entry and the
    // loop ends.
    while (position < entries.size()) {
      blocks.push_back(build_list(entries, position, entries[position].level, rich_, 0));
    }
    return i;
  }

  bool rich_;
  std::vector<std::string_view> lines_;
  std::vector<std::size_t> dollar_close_;
};

Nodes parse_blocks(std::string_view markdown, bool rich) {
  // The parser's views point into this local copy, so it must live until run() has returned its
  // nodes.
  const std::string text = sanitize_utf8(markdown);
  return BlockParser(text, rich).run();
}

}  // namespace

Json make_text_node(std::string text, std::int64_t format) {
  Json node = Json::object();
  node["detail"] = 0;
  node["format"] = format;
  node["mode"] = "normal";
  node["style"] = "";
  node["text"] = std::move(text);
  node["type"] = "text";
  node["version"] = 1;
  return node;
}

Json make_linebreak_node() {
  Json node = Json::object();
  node["type"] = "linebreak";
  node["version"] = 1;
  return node;
}

Json make_paragraph_node(Json children) {
  Json node = element_json("paragraph", std::move(children));
  node["textFormat"] = 0;
  node["textStyle"] = "";
  return node;
}

Json parse_markdown_blocks(std::string_view markdown, bool rich) {
  return to_json(parse_blocks(markdown, rich));
}

Json parse_markdown_inline(std::string_view text, std::int64_t format) {
  Nodes out;
  const std::string clean = sanitize_utf8(text);
  InlineParser(clean, format, 0).parse_into(out);
  return to_json(out);
}

Json build_markdown_list(const std::vector<MarkdownListEntry>& entries, std::size_t& position,
                         std::size_t level, bool rich) {
  // Callers loop while entries remain, as `position` is moved past those used; with none left it
  // stays as it is.
  if (position >= entries.size()) {
    // Nothing left: an empty bullet list, so callers never loop forever.
    return to_json(leaf(Kind::List));
  }
  return to_json(build_list(entries, position, level, rich, 0));
}

// True for a single paragraph whose "children" is missing or an empty array. A paragraph holding a
// text node does not count, even if that text is empty.
bool is_empty_document(const Json& blocks) {
  if (!blocks.is_array() || blocks.size() != 1) return false;
  const Json& block = blocks.front();
  if (!block.is_object() || block.value("type", "") != "paragraph") return false;
  auto children = block.find("children");
  return children == block.end() || (children->is_array() && children->empty());
}

LexicalDocument build_lexical_document(const Json& blocks) {
  LexicalDocument result;
  // A copy, because the blocks are moved into the root further down; the plain text has to be
  // gathered from them before that.
  Json children = blocks.is_array() ? blocks : Json::array();
  // The editor refuses to load a root without children, so an empty
  // document holds one empty paragraph.
  if (children.empty()) children.push_back(make_paragraph_node());
  bool first = true;
  for (const Json& block : children) {
    if (!first) result.content += "\n\n";
    first = false;
    result.content += plain_text(block);
  }
  Json document = Json::object();
  document["root"] = element_json("root", std::move(children));
  // With `replace`, invalid UTF-8 in a string is written as a replacement character; the default
  // handler would throw.
  result.content_json = document.dump(-1, ' ', false, Json::error_handler_t::replace);
  return result;
}

// Estimates the size of the document in one pass, without building it: one part for each line with
// content and one for each character that could be a mark. "**a** b", an empty line and "c" give 4
// + 1 + 0 + 1 = 6.
std::size_t markdown_part_count(std::string_view markdown) {
  std::size_t parts = 0;
  bool blank = true;
  for (char c : markdown) {
    if (c == '\n') {
      parts += blank ? 0 : 1;
      blank = true;
      continue;
    }
    if (!is_blank_char(c)) blank = false;
    switch (c) {
      case '*': case '_': case '~': case '`': case '$': case '[': case '\\': ++parts; break;
      default: break;
    }
  }
  // The last line may have no line feed, so it is counted here.
  return parts + (blank ? 0 : 1);
}

Status check_markdown_size(std::string_view markdown) {
  // The converters do not check this themselves; a caller asks before it converts.
  if (const std::size_t parts = markdown_part_count(markdown); parts > kMaxMarkdownParts)
    return fail(AppError::bad_request(
        fmt::format("that text would make a document of {} lines and formatting marks; at most {} - split it "
                    "over several widgets",
                    with_thousands(parts), with_thousands(kMaxMarkdownParts))));
  return {};
}

LexicalDocument markdown_to_lexical(std::string_view markdown, bool rich) {
  Nodes blocks = parse_blocks(markdown, rich);
  // Keeps the rule that the root has at least one child, here for Markdown without any content.
  if (blocks.empty()) blocks.push_back(leaf(Kind::Paragraph));
  LexicalDocument result;
  // Only an estimate that saves reallocations; the string still grows when the JSON is longer.
  result.content_json.reserve(markdown.size() * 8 + 128);
  result.content_json += "{\"root\":{\"children\":[";
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k > 0) {
      result.content_json += ',';
      // The plain text has a blank line between blocks and none at either end, as in
      // build_lexical_document.
      result.content += "\n\n";
    }
    append_json(blocks[k], result.content_json);
    append_plain_text(blocks[k], result.content);
  }
  // Closes the root with the fields append_element_head writes for other elements, since the root
  // has no Kind of its own.
  result.content_json +=
      "],\"direction\":null,\"format\":\"\",\"indent\":0,\"type\":\"root\",\"version\":1}}";
  return result;
}

}  // namespace drelva::mcp
