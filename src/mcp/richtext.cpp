#include "mcp/richtext.h"

#include <cstdint>
#include <algorithm>

#include "mcp/markdown.h"
#include "util/text.h"

namespace drelva::mcp {
namespace {

// Nodes nested deeper than this are written as their plain text, which is
// gathered without recursion.
constexpr int kMaxDepth = 96;

const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

bool member_is_false(const Json& node, const char* key) {
  if (!node.is_object()) return false;
  const auto it = node.find(key);
  return it != node.end() && it->is_boolean() && !it->get<bool>();
}

bool member_is_true(const Json& node, const char* key) {
  if (!node.is_object()) return false;
  const auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

bool has_member(const Json& node, const char* key) {
  return node.is_object() && node.find(key) != node.end();
}

// An integer member: a JSON number without fraction.
std::int64_t integer_member(const Json& node, const char* key, std::int64_t fallback) {
  if (!node.is_object()) return fallback;
  const auto it = node.find(key);
  if (it == node.end()) return fallback;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

std::size_t heading_level(std::string_view tag) {
  while (!tag.empty() && tag.front() == 'h') tag.remove_prefix(1);
  if (tag.empty()) return 1;
  std::size_t level = 0;
  for (const char c : tag) {
    if (c < '0' || c > '9') return 1;
    level = std::min<std::size_t>(level * 10 + static_cast<std::size_t>(c - '0'), 1000);
  }
  if (level == 0) return 1;
  return std::min<std::size_t>(level, 6);
}

class Writer {
 public:
  explicit Writer(const MarkdownWriteOptions& options) : options_(options) {}

  std::vector<std::string> blocks(const Json& nodes, int depth) {
    std::vector<std::string> out;
    if (!nodes.is_array()) return out;
    for (const Json& node : nodes) {
      std::string text = block(node, depth);
      if (!is_blank(text)) out.push_back(std::move(text));
    }
    return out;
  }

  std::string block(const Json& node, int depth) {
    if (depth > kMaxDepth) return plain_text(node);
    const std::string_view type = node_type(node);
    const Json& children = node_children(node);
    if (type == "paragraph") {
      if (children.size() == 1 && node_type(children[0]) == "equation" &&
          member_is_false(children[0], "inline")) {
        return "$$\n" + std::string(string_member(children[0], "equation")) + "\n$$";
      }
      return inlines(children, depth + 1);
    }
    if (type == "heading") {
      const std::size_t level = heading_level(string_member(node, "tag"));
      return std::string(level, '#') + " " + inlines(children, depth + 1);
    }
    if (type == "quote") return quote(inlines(children, depth + 1));
    if (type == "code") {
      return "```" + std::string(string_member(node, "language")) + "\n" + code_text(children) + "\n```";
    }
    if (type == "list") return list(node, 0, depth);
    if (type == "horizontalrule") return "---";
    if (type == "pagebreak") return {};
    if (type == "table") return table(node, depth);
    std::string out;
    inline_node(out, node, depth);
    return out;
  }

  std::string inlines(const Json& nodes, int depth) {
    std::string out;
    for (const Json& node : nodes) inline_node(out, node, depth);
    return out;
  }

  void inline_node(std::string& out, const Json& node, int depth) {
    if (depth > kMaxDepth) {
      out += plain_text(node);
      return;
    }
    const std::string_view type = node_type(node);
    if (type == "text") {
      text(out, node);
    } else if (type == "linebreak") {
      out += '\n';
    } else if (type == "tab") {
      out += '\t';
    } else if (type == "link" || type == "autolink") {
      out += '[';
      out += inlines(node_children(node), depth + 1);
      out += "](";
      out += string_member(node, "url");
      out += ')';
    } else if (type == "image") {
      const std::string_view src = string_member(node, "src");
      out += "![";
      out += string_member(node, "altText");
      out += "](";
      out += src.starts_with("data:") ? std::string_view("embedded-image") : src;
      out += ')';
    } else if (type == "equation") {
      const char* fence = member_is_false(node, "inline") ? "$$" : "$";
      out += fence;
      out += string_member(node, "equation");
      out += fence;
    } else if (type == "youtube") {
      std::string_view base = options_.youtube_base;
      while (base.ends_with('/')) base.remove_suffix(1);
      out += "[YouTube video](";
      out += base;
      out += "/watch?v=";
      out += form_encode(string_member(node, "videoId"));
      out += ')';
    } else if (has_member(node, "children")) {
      for (const Json& child : node_children(node)) inline_node(out, child, depth + 1);
    } else {
      out += string_member(node, "text");
    }
  }

  std::string list(const Json& node, std::size_t indent_depth, int depth) {
    if (depth > kMaxDepth) return plain_text(node);
    const std::string_view list_type = string_member(node, "listType");
    const bool numbered = list_type == "number";
    const bool check = list_type == "check";
    std::int64_t counter = integer_member(node, "start", 1);
    const std::string indent(indent_depth * 2, ' ');
    std::string out;
    const auto add_line = [&out](std::string_view line) {
      if (!out.empty()) out += '\n';
      out.append(line);
    };
    for (const Json& item : node_children(node)) {
      std::vector<const Json*> nested;
      std::string rest;
      bool has_rest = false;
      for (const Json& child : node_children(item)) {
        if (node_type(child) == "list") {
          nested.push_back(&child);
        } else {
          has_rest = true;
          inline_node(rest, child, depth + 2);
        }
      }
      if (has_rest || nested.empty()) {
        std::string line = indent;
        if (numbered) {
          line += std::to_string(counter);
          line += '.';
        } else if (check) {
          line += member_is_true(item, "checked") ? "- [x]" : "- [ ]";
        } else {
          line += '-';
        }
        line += ' ';
        for (char& c : rest) {
          if (c == '\n') c = ' ';
        }
        line += rest;
        add_line(line);
        // Wraps instead of overflowing on absurd start values.
        counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1);
      }
      for (const Json* sub : nested) {
        const std::string text = list(*sub, indent_depth + 1, depth + 2);
        if (!text.empty()) add_line(text);
      }
    }
    return out;
  }

 private:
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

  static void text(std::string& out, const Json& node) {
    const std::string_view t = string_member(node, "text");
    const std::int64_t format = integer_member(node, "format", 0);
    if (format == 0 || is_blank(t)) {
      out += t;
      return;
    }
    if (format & kFormatCode) {
      out += '`';
      out += t;
      out += '`';
      return;
    }
    std::string marks;
    if (format & kFormatBold) marks += "**";
    if (format & kFormatItalic) marks += "*";
    if (format & kFormatStrikethrough) marks += "~~";
    out += marks;
    out += t;
    out.append(marks.rbegin(), marks.rend());
  }

  std::string table(const Json& node, int depth) {
    std::string out;
    bool first_row = true;
    for (const Json& row : node_children(node)) {
      std::string line = "| ";
      std::size_t cells = 0;
      for (const Json& cell : node_children(row)) {
        if (cells > 0) line += " | ";
        ++cells;
        std::string text;
        for (const std::string& b : blocks(node_children(cell), depth + 3)) {
          if (!text.empty()) text += ' ';
          text += b;
        }
        text = replace_all(text, "|", "\\|");
        for (char& c : text) {
          if (c == '\n') c = ' ';
        }
        line += text;
      }
      line += " |";
      if (!out.empty()) out += '\n';
      out += line;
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
    }
    return out;
  }

  const MarkdownWriteOptions& options_;
};

}  // namespace

std::string_view node_type(const Json& node) {
  return string_member(node, "type");
}

std::string_view string_member(const Json& node, const char* key) {
  if (!node.is_object()) return {};
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

const Json& node_children(const Json& node) {
  if (!node.is_object()) return empty_array();
  const auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return empty_array();
  return *it;
}

std::vector<std::string> lexical_to_markdown(const Json& nodes, const MarkdownWriteOptions& options) {
  return Writer(options).blocks(nodes, 0);
}

std::string block_to_markdown(const Json& node, const MarkdownWriteOptions& options) {
  return Writer(options).block(node, 0);
}

std::string inline_to_markdown(const Json& nodes, const MarkdownWriteOptions& options) {
  if (!nodes.is_array()) return {};
  return Writer(options).inlines(nodes, 0);
}

std::string list_to_markdown(const Json& list, std::size_t depth, const MarkdownWriteOptions& options) {
  return Writer(options).list(list, depth, 0);
}

std::string code_text(const Json& nodes) {
  // Iterative: code content may come from any stored document.
  std::string out;
  if (!nodes.is_array()) return out;
  struct Frame {
    const Json* children;
    std::size_t next;
  };
  std::vector<Frame> stack{{&nodes, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.children->size()) {
      stack.pop_back();
      continue;
    }
    const Json& node = (*top.children)[top.next++];
    const std::string_view type = node_type(node);
    if (type == "linebreak") {
      out += '\n';
    } else if (type == "tab") {
      out += '\t';
    } else if (has_member(node, "children")) {
      const Json& children = node_children(node);
      if (!children.empty()) stack.push_back({&children, 0});
    } else {
      out += string_member(node, "text");
    }
  }
  return out;
}

std::string lexical_json_to_markdown(std::string_view content_json, const MarkdownWriteOptions& options) {
  try {
    const Json document = Json::parse(content_json, nullptr, false);
    if (!document.is_object()) return {};
    const auto root = document.find("root");
    if (root == document.end()) return {};
    std::string out;
    for (const std::string& block : lexical_to_markdown(node_children(*root), options)) {
      if (!out.empty()) out += "\n\n";
      out += block;
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace drelva::mcp
