/*
 * Registers two FTS5 auxiliary functions on a connection: one counts the phrase matches in the
 * current row, the other cuts a window of tokens from a column and marks the matches in it. The
 * snippet function sorts the matches by column, tokenizes each candidate column to find sentence
 * starts, scores windows, then tokenizes the winning column again to write the result. Windows,
 * matches and sentence starts are all token positions; byte offsets serve only to copy text. Each
 * call keeps its state on its own stack and hands it to the tokenizer callbacks as their context.
 */
#include "db/search_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace drelva::db {

namespace {

// FTS5 hands out its API by writing through a bound pointer, so the statement must be stepped
// though its result is ignored. Without FTS5 the prepare fails and null is returned.
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

void hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  int count = 0;
  if (int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, count);
}

struct Match {
  int phrase;
  int offset;  // token position in the column
};

// Token positions that start a sentence: the first token, and one after "." or ":" and white space.
struct SentenceFinder {
  const char* doc;
  int position = 0;
  std::vector<int> starts{};
};

int sentence_token(void* context, int flags, const char*, int, int start, int) {
  auto* f = static_cast<SentenceFinder*>(context);
  // Colocated tokens are synonyms at the same position; counting them would shift every later
  // position away from the match offsets.
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  if (f->position > 0) {
    int i = start - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = f->doc[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    // White space must lie between the mark and the token: in "Hi. Go" the token at byte 4 starts
    // a sentence, while in "3.5" the 5 does not.
    if (i != start - 1 && (c == '.' || c == ':')) f->starts.push_back(f->position);
  } else {
    f->starts.push_back(0);
  }
  ++f->position;
  return SQLITE_OK;
}

struct Snippet {
  const Fts5ExtensionApi* api;
  Fts5Context* fts;
  const std::vector<Match>* matches;  // of the chosen column, by offset
  std::vector<int> phrase_size;
  // The current group of overlapping matches, as token positions [start, end]; -1 when none.
  size_t next = 0;
  int group_start = -1;
  int group_end = -1;
  const char* text = nullptr;
  int text_size = 0;
  int position = 0;
  int range_start = 0;
  int range_end = 0;
  int offset = 0;  // bytes of `text` written so far
  const char* open = "";
  const char* close = "";
  std::string out{};

  // Loads the next run of matches sharing tokens, so markers never nest. With two-token phrases at
  // 3 and 4, [3,4] and [4,5] become [3,5]; a match at 6 only touches it and waits for the next
  // call.
  void next_group() {
    group_start = group_end = -1;
    while (next < matches->size()) {
      const Match& m = (*matches)[next];
      int end = m.offset - 1 + phrase_size[m.phrase];
      if (group_start < 0) {
        group_start = m.offset;
        group_end = end;
      } else if (m.offset <= group_end) {
        group_end = std::max(group_end, end);
      } else {
        break;
      }
      ++next;
    }
  }
  void append(const char* p, int n) {
    if (n > 0) out.append(p, static_cast<size_t>(n));
  }
};

constexpr int kStop = SQLITE_DONE;  // ends the tokenizer once the window is written

int highlight_token(void* context, int flags, const char*, int, int start, int end) {
  auto* s = static_cast<Snippet*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  int pos = s->position++;
  if (pos > s->range_end) return kStop;
  if (pos < s->range_start) return SQLITE_OK;
  // Drops the text before the window. A window from token 0 keeps offset 0, and with it any
  // punctuation before the first token.
  if (s->range_start && pos == s->range_start) s->offset = start;
  if (pos == s->group_start) {
    s->append(s->text + s->offset, start - s->offset);
    s->out += s->open;
    s->offset = start;
  }
  if (pos == s->group_end) {
    if (s->group_start < s->range_start) s->out += s->open;
    s->append(s->text + s->offset, end - s->offset);
    s->out += s->close;
    s->offset = end;
    s->next_group();
  }
  if (pos == s->range_end) {
    s->append(s->text + s->offset, end - s->offset);
    s->offset = end;
    // A group running past the window is closed here, since its own end is never reached: with
    // range_end 9 and group [8,11], the marker follows token 9.
    if (pos >= s->group_start && pos < s->group_end) s->out += s->close;
  }
  return SQLITE_OK;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
  if (argc != 5) return sqlite3_result_error(ctx, "wrong number of arguments to function drelva_snippet()", -1);
  int want_column = sqlite3_value_int(argv[0]);
  auto text_arg = [&](int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return p ? p : "";
  };
  const char* open = text_arg(1);
  const char* close = text_arg(2);
  const char* ellipsis = text_arg(3);
  int tokens = sqlite3_value_int(argv[4]);
  int columns = api->xColumnCount(fts);
  int phrases = api->xPhraseCount(fts);
  int count = 0;
  int rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);

  // Matches per column, in offset order (xInst lists them so).
  std::vector<std::vector<Match>> by_column(static_cast<size_t>(std::max(columns, 1)));
  for (int i = 0; i < count; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if ((rc = api->xInst(fts, i, &phrase, &column, &offset)) != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    if (column >= 0 && column < columns) by_column[column].push_back({phrase, offset});
  }
  std::vector<int> phrase_size(static_cast<size_t>(phrases));
  for (int p = 0; p < phrases; ++p) phrase_size[p] = api->xPhraseSize(fts, p);

  std::vector<unsigned char> seen(static_cast<size_t>(phrases));
  // The score of the window of `tokens` tokens from `from`, and where to start it so its matches sit
  // in the middle.
  auto score = [&](const std::vector<Match>& matches, int doc_size, int from, int* adjusted) {
    std::fill(seen.begin(), seen.end(), 0);
    long long until = static_cast<long long>(from) + tokens;
    auto it = std::lower_bound(matches.begin(), matches.end(), from,
                               [](const Match& m, int v) { return m.offset < v; });
    int total = 0, first = -1, last = 0;
    for (; it != matches.end() && it->offset < until; ++it) {
      // A phrase's first match counts 1000 and a repeat 1, so variety beats repetition: phrases A,
      // A, B give 2001.
      total += seen[it->phrase] ? 1 : 1000;
      seen[it->phrase] = 1;
      if (first < 0) first = it->offset;
      last = it->offset + phrase_size[it->phrase];
    }
    if (adjusted) {
      // Splits the spare tokens around the matches: with tokens 10, first 20 and last 24, the
      // start is 20 - 6/2 = 17. The next two steps keep the window inside the column; the clamp to
      // 0 comes last because a short column makes the start negative.
      long long adj = first - (tokens - (last - first)) / 2;
      if (adj + tokens > doc_size) adj = doc_size - tokens;
      if (adj < 0) adj = 0;
      *adjusted = static_cast<int>(adj);
    }
    return total;
  };

  int best_column = want_column >= 0 ? want_column : 0;
  int best_start = 0, best_score = 0, column_size = 0;
  for (int c = 0; c < columns; ++c) {
    if (want_column >= 0 && want_column != c) continue;
    const char* doc = nullptr;
    int doc_bytes = 0;
    if ((rc = api->xColumnText(fts, c, &doc, &doc_bytes)) != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    SentenceFinder finder{doc ? doc : ""};
    if ((rc = api->xTokenize(fts, doc, doc_bytes, &finder, sentence_token)) != SQLITE_OK)
      return sqlite3_result_error_code(ctx, rc);
    int doc_size = 0;
    if ((rc = api->xColumnSize(fts, c, &doc_size)) != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    const auto& matches = by_column[c];
    for (const Match& m : matches) {
      // The index disagrees with the column's size. The code's low byte is SQLITE_CORRUPT, which
      // Stmt::step treats as damage.
      if (m.offset > doc_size) return sqlite3_result_error_code(ctx, SQLITE_CORRUPT_VTAB);
      int adjusted = 0;
      int s = score(matches, doc_size, m.offset, &adjusted);
      // Strictly greater, so on a tie the earlier column and match stay.
      if (s > best_score) {
        best_score = s;
        best_column = c;
        best_start = adjusted;
        column_size = doc_size;
      }
      // A column that fits the window whole gains nothing from a sentence start. The search below
      // skips the first entry, always 0, so stepping back one is valid.
      if (!finder.starts.empty() && doc_size > tokens) {
        // The last sentence start at or before the match.
        auto after = std::upper_bound(finder.starts.begin() + 1, finder.starts.end(), m.offset);
        int sentence = *(after - 1);
        if (sentence < m.offset) {
          // The bonus favours a sentence start but cannot make up for a lost phrase: 1000 + 100
          // beats 1000, yet loses to 2000.
          int t = score(matches, doc_size, sentence, nullptr) + (sentence == 0 ? 120 : 100);
          if (t > best_score) {
            best_score = t;
            best_column = c;
            best_start = sentence;
            column_size = doc_size;
          }
        }
      }
    }
  }

  Snippet s{api, fts, &by_column[std::min<size_t>(best_column, by_column.size() - 1)], phrase_size};
  if ((rc = api->xColumnText(fts, best_column, &s.text, &s.text_size)) != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  // Still 0 when no window won, as in a row without matches in the wanted column; the snippet then
  // starts at token 0.
  if (column_size == 0 && (rc = api->xColumnSize(fts, best_column, &column_size)) != SQLITE_OK)
    return sqlite3_result_error_code(ctx, rc);
  if (!s.text) return sqlite3_result_null(ctx);
  s.open = open;
  s.close = close;
  s.range_start = best_start;
  s.range_end = best_start + tokens - 1;
  // The first group must be loaded before tokenizing, because highlight_token compares positions
  // with it.
  s.next_group();
  if (best_start > 0) s.out += ellipsis;
  while (s.group_start >= 0 && s.group_start < best_start) s.next_group();
  rc = api->xTokenize(fts, s.text, s.text_size, &s, highlight_token);
  // kStop is the callback's own early end, not a failure.
  if (rc != SQLITE_OK && rc != kStop) return sqlite3_result_error_code(ctx, rc);
  // When the window reaches the last token, the rest of the text, such as a closing full stop, is
  // kept instead of an ellipsis.
  if (s.range_end >= column_size - 1) s.append(s.text + s.offset, s.text_size - s.offset);
  else s.out += ellipsis;
  sqlite3_result_text64(ctx, s.out.data(), s.out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// False when FTS5 is unavailable or either registration fails; the second is not tried after the
// first fails.
bool register_search_functions(sqlite3* db) noexcept {
  fts5_api* api = fts5_of(db);
  if (!api) return false;
  return api->xCreateFunction(api, "drelva_fts_hits", nullptr, hits_function, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, "drelva_snippet", nullptr, snippet_function, nullptr) == SQLITE_OK;
}

}  // namespace drelva::db
