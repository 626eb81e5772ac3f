#pragma once
// The free JSON values of the export file (`data`, `content_json`) re-written in one streaming
// pass over their text, without building a tree:
//
//   std::string out;
//   if (rewrite_free_json(out, stored, 3) == FreeJson::TooDeep) ...    // pretty, at 3 levels
//   rewrite_free_json(row, text_from_file, kCompactJson);               // what the database keeps
//
// The value comes out as the file's records are written (two spaces per level, one member or
// element per line, `"key": value`, `{}` and `[]` when empty) or compact (no white space at all).
// Numbers keep their exact text whatever their size (a 30-digit integer, `-0`, `1E5`, `1e400`, a
// 310-digit integer): a value is never turned into a double and back. Strings are checked for UTF-8 and escaped in the same pass; escapes are
// decoded and written again the one way the whole file escapes (bad stored UTF-8 becomes U+FFFD).
// A repeated member keeps the last value at the first member's position, as a browser's
// JSON.parse does; that object alone is read a second time.
//
// Nesting is counted from the value itself: it may hold `max_depth` levels of containers; one
// more gives TooDeep before anything recurses further (the prefix form's `consumed` then gives
// where the container that is one too many opens).
#include <functional>
#include <string>
#include <string_view>

namespace drelva::exchange {

inline constexpr int kCompactJson = -1;

enum class FreeJson { Written, NotJson, TooDeep, Stopped };

// Appends the single JSON value of `text` (white space around it allowed) at `indent` levels, or
// compact when `indent` is kCompactJson. Unless Written, `out` is left as it was.
FreeJson rewrite_free_json(std::string& out, std::string_view text, int indent, int max_depth);
// The same for a value whose text may be far larger than what should be held at once (deep
// indentation multiplies a long array): whenever `out` holds `piece` bytes or more between two
// elements or members, `hand_on(out)` takes them and leaves `out` empty; false from it stops the
// writing (Stopped). Nothing is handed on for a value that isn't Written: a value that passes a
// piece is checked whole before its writing starts again, so it is read twice.
using HandOn = std::function<bool(std::string& out)>;
FreeJson rewrite_free_json(std::string& out, std::string_view text, int indent, int max_depth, std::size_t piece,
                           const HandOn& hand_on);
// The same for a value at the very start of `text` with anything after it; `consumed` receives
// the value's length (for a reader that goes on after it).
FreeJson rewrite_free_json_prefix(std::string& out, std::string_view text, int indent, int max_depth,
                                  std::size_t& consumed);

}  // namespace drelva::exchange
