/*
 * Turns a JSON document tree into one line of text, so that a test can compare a whole document as
 * a string. outline() recurses through a node: leaves return early, while the other types choose a
 * label and share the code that appends the children. outline_blocks() joins the outlines of a
 * list of nodes.
 */
#pragma once

// A short text form of rich-text document nodes for test tables:
//   text        "chars" or "chars"/format
//   elements    p(...)  h1(...)  quote(...)  code[lang](...)  link<url>(...)
//               list:listType:tag:start(...)  li<value>[x](...)
//   leaves      br  hr  $inline$  $$display$$
// Elements without children drop the parentheses.

#include <string>

#include <nlohmann/json.hpp>

namespace drelva::mcp::test {

inline std::string outline(const nlohmann::ordered_json& node) {
  if (!node.is_object()) return "?";
  // The defaults of value() cover a missing key only; a key holding the wrong JSON type throws.
  const std::string type = node.value("type", "");
  if (type == "text") {
    std::string out = "\"" + node.value("text", "") + "\"";
    const auto format = node.value("format", 0);
    // Plain text has no suffix: "hi" with format 1 gives "hi"/1, with format 0 just "hi".
    if (format != 0) out += "/" + std::to_string(format);
    return out;
  }
  if (type == "linebreak") return "br";
  if (type == "horizontalrule") return "hr";
  if (type == "equation") {
    const std::string fence = node.value("inline", true) ? "$" : "$$";
    return fence + node.value("equation", "") + fence;
  }
  // A type not listed below, such as quote, keeps its own name as the label.
  std::string name = type;
  if (type == "paragraph") {
    name = "p";
  } else if (type == "heading") {
    name = node.value("tag", "h?");
  } else if (type == "code") {
    name = "code[" + node.value("language", "") + "]";
  } else if (type == "link") {
    name = "link<" + node.value("url", "") + ">";
  } else if (type == "list") {
    name = "list:" + node.value("listType", "") + ":" + node.value("tag", "") + ":" +
           std::to_string(node.value("start", -1));
  } else if (type == "listitem") {
    // A missing value shows as -1. Brackets appear only if `checked` is present: value 2 and
    // checked true give li2[x].
    name = "li" + std::to_string(node.value("value", -1));
    if (node.contains("checked")) name += node["checked"].get<bool>() ? "[x]" : "[ ]";
  }
  const auto it = node.find("children");
  if (it == node.end() || !it->is_array() || it->empty()) return name;
  const auto& children = *it;
  std::string out = name + "(";
  for (std::size_t k = 0; k < children.size(); ++k) {
    if (k > 0) out += " ";
    // A paragraph holding the text a and a line break becomes p("a" br).
    out += outline(children[k]);
  }
  return out + ")";
}

inline std::string outline_blocks(const nlohmann::ordered_json& blocks) {
  std::string out;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k > 0) out += " | ";
    out += outline(blocks[k]);
  }
  return out;
}

}  // namespace drelva::mcp::test
