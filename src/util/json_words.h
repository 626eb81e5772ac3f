#pragma once
// A parse failure said to the user: lines about a file the user may open (a start-up line, a
// command's log line) name where and what went wrong, never the JSON library's own text
// ("[json.exception.parse_error.101] ... syntax error while parsing object key"), which names
// its exception and its parser's states.
#include <string>
#include <string_view>

#include "util/json.h"

namespace drelva {

// What is wrong with `text`, which failed to parse with `error`, to follow "it": "is empty",
// "is not JSON from line 1, column 4", "is JSON cut short at line 1, column 3", "gives \"id\"
// twice in one object", "is nested deeper than 128 levels", "holds too many values", "holds a
// number too large to read at line 1, column 5".
std::string json_fault_words(std::string_view text, const JsonParseError& error);

}  // namespace drelva
