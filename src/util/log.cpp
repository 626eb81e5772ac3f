/*
 * Writes log lines to stdout and decides which of them pass, from a comma-separated spec of levels
 * and targets. Start-up turns the spec into a list of directives kept in one process-wide filter;
 * each query then looks for the longest directive covering its target. The filter is replaced and
 * read without a lock, so initialisation has to finish before other threads log. Writing does no
 * filtering of its own: a caller asks enabled() first.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <optional>
#include <vector>

#include "util/text.h"
#include "util/time.h"

namespace drelva::log {
namespace {

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

// Until `installed` is set, enabled() refuses everything, errors included.
struct Filter {
  std::vector<Directive> directives;
  bool installed = false;
  bool color = true;
};

// Built on first use, so it also works when called during another file's static initialisation.
Filter& filter() {
  static Filter f;
  return f;
}
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Level> parse_level(std::string_view s) {
  auto l = ascii_lower(s);
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A directive's target covers its own module and every module below it.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target)
    return false;
  // The "::" test keeps to module borders: "net" covers "net" and "net::http" but not "network".
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

// With "info,net::http=debug", "net::http::client" logs at debug and everything else at info.
// Pieces that don't parse are skipped without a message.
void init(std::string_view spec, bool no_color) {
  Filter f;
  f.color = !no_color;
  size_t pos = 0;
  // `<=` lets an empty spec make one pass, which finds an empty piece and ends.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    auto piece = trim_ws(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before targets, so a bare "debug" is never taken for a module.
      if (auto l = parse_level(piece)) {
        f.directives.push_back({"", *l});
      } else if (ascii_lower(piece) == "off") {
        // Level 0 lies below every real level, so the comparison in enabled() fails for all of
        // them.
        f.directives.push_back({"", static_cast<Level>(0)});
      } else if (valid_target(piece)) {
        // A target without a level lets everything through for it.
        f.directives.push_back({std::string(piece), Level::Trace});
      }
    } else {
      auto t = piece.substr(0, eq);
      auto lv = piece.substr(eq + 1);
      if (!valid_target(t)) continue;
      if (auto l = parse_level(lv))
        f.directives.push_back({std::string(t), *l});
      else if (ascii_lower(lv) == "off")
        f.directives.push_back({std::string(t), static_cast<Level>(0)});
    }
  }
  // Nothing usable in the spec still leaves errors visible.
  if (f.directives.empty()) f.directives.push_back({"", Level::Error});
  f.installed = true;
  filter() = std::move(f);
}

void init_from_env() {
  const char* rl = std::getenv("RUST_LOG");
  const char* nc = std::getenv("NO_COLOR");
  // Colour codes belong on a terminal only: a log written to a file or a pipe stays plain.
  bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // An empty NO_COLOR counts as unset.
  init(rl ? rl : "", (nc && *nc) || !terminal);
}

bool enabled(Level level, std::string_view target) {
  const auto& f = filter();
  if (!f.installed) return false;
  // The most specific (longest) matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : f.directives)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  if (!best) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Indexed by the level's number, with an unused slot for 0; names are padded to five characters
  // so that targets line up.
  static const char* names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static const char* colors[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  int li = static_cast<int>(level);
  std::string line = now_rfc3339();
  line += ' ';
  if (filter().color) {
    line += colors[li];
    line += names[li];
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += names[li];
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  line += '\n';
  // The line is already complete here, so the lock covers output only and lines from different
  // threads don't mix.
  std::lock_guard lock(out_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace drelva::log
