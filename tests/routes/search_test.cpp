// Text search and advanced search through the real server, over a workspace with pages of two
// users, grants, tags, ratings and widgets of several kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/search.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

// Percent-encodes a value for a query string. Bytes are taken as unsigned, so isalnum gets a valid
// argument and a byte above 0x7F becomes two hex digits. A space becomes %20 and a percent sign
// %25, which keeps characters such as & from splitting the query.
std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The helpers write rows straight into the database, which lets a test choose dates, creators and
// malformed data; searches then go through HTTP. Inserted rows must therefore reach the search
// indexes without help from the routes.
class Search : public WidgetFixture {
 protected:
  // Shared by default, so rows made without an explicit date cannot be told apart by time and any
  // order among them has to come from other columns.
  static constexpr const char* kT = "2024-01-01T00:00:00+00:00";

  // A page created by `creator` (owner by default), dated `at`; no grants.
  std::string page(const std::string& name, const std::string& creator = "", const std::string& at = kT) {
    std::string id = new_uuid();
    // The date is bound once and used for both created_at and updated_at.
    sql("INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $5)",
        id, folder_id, name, creator.empty() ? owner_id : creator, at);
    return id;
  }
  // The widget row alone: a "text" widget made here has no content row, and a website keeps its
  // address inside the JSON of `data`.
  std::string widget(const std::string& page_id, const std::string& name, const std::string& kind = "text",
                     std::optional<std::string> data = std::nullopt, const std::string& at = kT) {
    std::string id = new_uuid();
    sql("INSERT INTO widgets (id, page_id, name, widget_type, data, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $6)",
        id, page_id, name, kind, data, at);
    return id;
  }
  // A text widget holding `content`.
  std::string text(const std::string& page_id, const std::string& content, const std::string& at = kT) {
    // The fixed name "Notes" shares no word with the queries, so a text widget is found by its
    // content and not by its name as well.
    std::string w = widget(page_id, "Notes");
    sql("INSERT INTO texts (widget_id, content, created_at, updated_at) VALUES ($1, $2, $3, $3)", w, content, at);
    return w;
  }
  std::string tag(const std::string& name) {
    std::string id = new_uuid();
    sql("INSERT INTO tags (id, name, created_at) VALUES ($1, $2, $3)", id, name, kT);
    return id;
  }
  void tag_page(const std::string& p, const std::string& t) {
    sql("INSERT INTO page_tags (page_id, tag_id, created_at) VALUES ($1, $2, $3)", p, t, kT);
  }
  void tag_widget(const std::string& w, const std::string& t) {
    sql("INSERT INTO widget_tags (widget_id, tag_id, created_at) VALUES ($1, $2, $3)", w, t, kT);
  }
  // One row per user and page; several users rating a page give it an average, which the
  // min_rating filter compares.
  void rate(const std::string& p, const std::string& user, int rating) {
    sql("INSERT INTO page_ratings (page_id, user_id, rating, created_at, updated_at) VALUES ($1, $2, $3, $4, $4)", p,
        user, rating, kT);
  }

  // `query` must already be encoded. On a status other than 200 the failure is recorded and an
  // empty array returned, so a test that indexes the result should check its size first.
  ojson search(const std::string& query, const std::string& token, const std::string& route = "texts") {
    auto r = srv.get("/api/search/" + route + "?" + query, token);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.status == 200 ? r.json() : ojson::array();
  }
  // Encodes the text itself, so callers pass it raw; extra parameters need search() instead.
  ojson q(std::string_view text, const std::string& token) { return search("q=" + enc(text), token); }

  // Collects one member of the hits in order, with a JSON null shown as the string "null". The key
  // must exist in each hit, because indexing a const object with a missing key is undefined.
  static std::vector<std::string> members(const ojson& hits, const char* key) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h[key].is_null() ? "null" : h[key].get<std::string>());
    return out;
  }
  static std::vector<std::string> kinds(const ojson& hits) { return members(hits, "result_type"); }
};

using Strings = std::vector<std::string>;

TEST_F(Search, HitsOfEveryKindWithTheirShape) {
  auto p = page("Quasar page");
  auto w = text(p, "the quasar shines");
  auto named = widget(p, "Quasar widget", "code");
  auto t = tag("quasar-tag");
  tag_page(p, t);
  tag_widget(named, t);
  widget(p, "Site", "website", R"({"url":"https://quasar.example"})");

  auto hits = q("quasar", owner);
  // Groups come in a fixed order: text, widget names, page names, tags, website addresses. The tag
  // appears twice, once for the page and once for the widget. The last widget is called "Site", so
  // it is found by its address alone.
  ASSERT_EQ(kinds(hits), (Strings{"text", "widget_name", "page_name", "tag", "tag", "website_url"}));
  // Text hits carry their FTS rank (negative), the rest rank 0; member order is fixed.
  const auto& first = hits[0];
  Strings keys;
  // ojson keeps members in the order received, which makes this a check of the serialized order.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"result_type", "widget_id", "widget_name", "widget_type", "page_id", "page_name",
                           "folder_id", "snippet", "tag_name", "rank"}));
  EXPECT_EQ(first["widget_id"], w);
  EXPECT_EQ(first["widget_type"], "text");
  EXPECT_EQ(first["page_id"], p);
  EXPECT_EQ(first["folder_id"], folder_id);
  EXPECT_EQ(first["snippet"], "the <mark>quasar</mark> shines");
  EXPECT_TRUE(first["tag_name"].is_null());
  // The rank is a full-text score where lower is better, so ascending order also puts text ahead
  // of the hits with rank 0.
  EXPECT_LT(first["rank"].get<double>(), 0);
  EXPECT_EQ(hits[2]["widget_id"], nullptr);
  EXPECT_EQ(hits[2]["snippet"], "Quasar page");
  // Among the tag hits of one page, the page's own tag (no widget) comes first.
  EXPECT_EQ(hits[3]["tag_name"], "quasar-tag");
  EXPECT_EQ(hits[3]["widget_id"], nullptr);
  EXPECT_EQ(hits[4]["widget_id"], named);
  EXPECT_EQ(hits[5]["snippet"], "https://quasar.example");
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_EQ(hits[i]["rank"], 0.0);

  // Blank queries answer an empty list.
  for (const char* blank : {"", "q=", "q=%20%20", "q=%09"}) EXPECT_EQ(search(blank, owner), ojson::array()) << blank;
}

TEST_F(Search, OnlyPagesTheCallerMayOpen) {
  auto own = page("Nebula own");
  text(own, "nebula one");
  auto foreign = page("Nebula foreign", stranger_id);
  auto fw = text(foreign, "nebula two");
  auto t = tag("nebula");
  tag_page(foreign, t);
  tag_widget(fw, t);
  widget(foreign, "Nebula site", "website", R"({"url":"nebula.example"})");

  // The foreign page would match in all five groups, so a group whose query lacked the access
  // condition would show up here.
  auto mine = q("nebula", owner);
  for (const auto& h : mine) EXPECT_EQ(h["page_id"], own) << h.dump();
  EXPECT_EQ(kinds(mine), (Strings{"text", "page_name"}));

  auto theirs = q("nebula", stranger);
  // The widget name and the address both come from "Nebula site"; the two tag hits are the page's
  // and the text widget's.
  EXPECT_EQ(kinds(theirs), (Strings{"text", "widget_name", "page_name", "tag", "tag", "website_url"}));
  for (const auto& h : theirs) EXPECT_EQ(h["page_id"], foreign);
  // Knowing a tag's id gives no way round page access: this tag exists but is used on the
  // stranger's page alone.
  EXPECT_TRUE(search("tag_id=" + t, owner).empty());

  // A read grant opens the page to that user; making it public opens it to everyone.
  grant(foreign, reader_id, "read");
  // The phrase "nebula two" occurs in one text and in no name or tag, hence a single hit.
  EXPECT_EQ(q("nebula two", reader).size(), 1u);
  EXPECT_TRUE(q("nebula", writer).empty());
  sql("UPDATE pages SET visibility = 'public' WHERE id = $1", foreign);
  // The same six hits the page's creator gets above.
  EXPECT_EQ(q("nebula", writer).size(), 6u);
}

TEST_F(Search, BetterMatchesRankFirstAndEqualRanksKeepOneOrder) {
  auto p = page("Ranking");
  // The weaker match is inserted first, so plain insertion order would give the opposite result.
  auto weak = text(p, "a long text that mentions comet once among many other words of little interest here");
  auto strong = text(p, "comet comet comet");
  auto hits = q("comet", owner);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["widget_id"], strong);
  EXPECT_EQ(hits[1]["widget_id"], weak);

  // Many equal-rank hits: paging one at a time visits every row exactly once, in the full order.
  for (int i = 0; i < 7; ++i) page(fmt::format("Orbit {}", 6 - i));
  auto all = q("orbit", owner);
  ASSERT_EQ(all.size(), 7u);
  // The pages were created from "Orbit 6" down to "Orbit 0" with one date, so this first name
  // shows sorting by name and not by insertion.
  EXPECT_EQ(members(all, "page_name").front(), "Orbit 0");
  Strings paged;
  for (int off = 0; off < 7; ++off) {
    // Each request runs the query afresh. Without a total order, rows of equal rank could change
    // places between requests, and one would be repeated while another is skipped.
    auto one = search(fmt::format("q=orbit&limit=1&offset={}", off), owner);
    ASSERT_EQ(one.size(), 1u);
    paged.push_back(one[0]["page_id"]);
  }
  EXPECT_EQ(paged, members(all, "page_id"));
}

TEST_F(Search, LimitAndOffset) {
  {
    // The inner block ends the transaction and the connection's lifetime before the requests below
    // are sent. One transaction also saves a commit for each of the 105 rows.
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto tx = db::Tx::begin(*conn);
    ASSERT_TRUE(tx.has_value());
    // 105 rows exceed the largest page of 100 and leave 5 for the second one. Zero-padding makes
    // name order equal number order, so "Pulsar 100" is the row at offset 100.
    for (int i = 0; i < 105; ++i)
      ASSERT_TRUE(db::exec(tx->db(),
                           "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
                           "VALUES ($1, $2, $3, $4, $5, $5)",
                           new_uuid(), folder_id, fmt::format("Pulsar {:03}", i), owner_id, kT));
    ASSERT_TRUE(tx->commit().has_value());
  }
  struct Case {
    std::string query;
    size_t count;
    std::string first;
  };
  // The limit defaults to 20 and is clamped to 1 through 100: 0 and -5 give one row, 500 gives
  // 100. A negative offset counts as 0. The largest 64-bit offset still parses and lands past the
  // end.
  for (const auto& c : std::vector<Case>{{"q=pulsar", 20, "Pulsar 000"},
                                         {"q=pulsar&limit=0", 1, "Pulsar 000"},
                                         {"q=pulsar&limit=-5", 1, "Pulsar 000"},
                                         {"q=pulsar&limit=500", 100, "Pulsar 000"},
                                         {"q=pulsar&offset=-3&limit=2", 2, "Pulsar 000"},
                                         {"q=pulsar&offset=100&limit=100", 5, "Pulsar 100"},
                                         {"q=pulsar&offset=105", 0, ""},
                                         {"q=pulsar&offset=9223372036854775807", 0, ""}}) {
    auto hits = search(c.query, owner);
    EXPECT_EQ(hits.size(), c.count) << c.query;
    // Guards the index, since the cases past the end have no first hit.
    if (c.count) {
      EXPECT_EQ(hits[0]["page_name"], c.first) << c.query;
    }
  }
  // Out-of-range numbers are clamped, but text that is no integer is refused: a word, an empty
  // value, a fraction, or a number too large for 64 bits. A repeated parameter is refused too,
  // rather than one of the two values being picked.
  for (const char* bad : {"q=x&limit=ten", "q=x&limit=", "q=x&offset=1.5", "q=x&limit=99999999999999999999",
                          "q=a&q=b", "tag_id=a&tag_id=b"}) {
    auto r = srv.get(std::string("/api/search/texts?") + bad, owner);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << bad << ": " << r.body;
  }
  EXPECT_EQ(srv.get("/api/search/texts?q=pulsar").status, 401);
}

TEST_F(Search, QueryTextIsAlwaysLiteral) {
  // The page names are chosen so that a percent sign, an underscore and a backslash each occur in
  // one name. If "%" or "_" worked as a wildcard, it would match all the pages instead of one.
  auto p = page("Plain");
  text(p, "alpha beta");
  text(p, "zeta gamma");
  text(p, "they say \"hello\" loudly");
  text(p, "drop table pages now");
  page("100% done");
  page("snake_case");
  page("back\\slash");
  page("say \"hello\"");
  page("<b>bold</b>");
  page(" leading");

  // `kinds` lists the expected groups in result order. One query is read in two ways: as a phrase
  // of whole words in texts, where punctuation drops out, and as a literal substring in names,
  // where punctuation and spaces count.
  struct Case {
    std::string q;
    Strings kinds;
  };
  for (const auto& c : std::vector<Case>{
           {"alpha OR zeta", {}},              // an operator would find two texts
           {"alpha NOT beta", {}},             //
           {"NEAR(alpha beta)", {}},           // punctuation is a separator: phrase "near alpha beta"
           {"alp*", {}},                       // no prefix search
           {"alpha beta", {"text"}},           // a phrase, words in sequence
           {"beta alpha", {}},                 //
           {"\"alpha", {"text"}},              // a lone quote is part of the phrase
           {"say \"hello\"", {"text", "page_name"}},
           {"'; DROP TABLE pages; --", {"text"}},  // the words, as a phrase
           {"drop table pages", {"text"}},     //
           {"%", {"page_name"}},               // only the page with a percent sign
           {"_", {"page_name"}},               // only the page with an underscore
           {"\\", {"page_name"}},              // only the page with a backslash
           {"0%", {"page_name"}},              //
           {"<b>", {"page_name"}},             //
           {"lea", {"page_name"}},             // contains, case-insensitive
           {" leading", {"page_name"}},        // the leading space is kept
           {" Plain", {}},                     //
           {"PLAIN", {"page_name"}},           //
       }) {
    // For example, "alp*" finds nothing: "alp" is not a whole word of any text, and no name
    // contains the star. "0%" has no matching word in a text either, but is a substring of "100%
    // done".
    auto hits = q(c.q, owner);
    EXPECT_EQ(kinds(hits), c.kinds) << c.q;
  }
  // The tables are still there.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pages"), 7);
}

TEST_F(Search, NulInTheQueryIsRefusedByTheDatabase) {
  auto p = page("Nul");
  text(p, "ab cd");
  // The full-text parser stops at the NUL, so the phrase is unterminated: a 400 naming it.
  auto r = srv.get("/api/search/texts?q=ab%00cd", owner);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "invalid search query: unterminated string");
  // The same words with an ordinary space are found, so the 400 is due to the NUL and the
  // connection still serves queries.
  EXPECT_EQ(q("ab cd", owner).size(), 1u);
}

TEST_F(Search, SnippetsEscapeStoredMarkup) {
  auto p = page("<i>needle</i> & co");
  text(p, "<script>alert('x')</script> needle");
  auto t = tag("needle<br>");
  tag_page(p, t);
  // The \" pairs are JSON escapes, so the decoded address contains plain quotes. The snippet is
  // expected to be decoded first and HTML-escaped afterwards.
  auto w = widget(p, "Site", "website", R"({"url":"https://a.example/?needle=\"<x>\"&b=1"})");
  // Stray marker characters in stored text never produce unbalanced tags.
  text(p, "needle \xEF\xB7\x91 x \xEF\xB7\x90 tail");

  auto hits = q("needle", owner);
  ASSERT_EQ(kinds(hits), (Strings{"text", "text", "page_name", "tag", "website_url"}));
  Strings snippets = members(hits, "snippet");
  // The order of the two text hits depends on their scores, which is not the point here. Sorting
  // just these two fixes their places, as "&" comes before "<"; the later groups stay put.
  std::sort(snippets.begin(), snippets.begin() + 2);
  EXPECT_EQ(snippets[0], "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; <mark>needle</mark>");
  // The stray closing marker has nothing to close and is dropped, leaving two spaces. The stray
  // opening marker starts a second mark, which is closed at the end of the snippet.
  EXPECT_EQ(snippets[1], "<mark>needle</mark>  x <mark> tail</mark>");
  EXPECT_EQ(snippets[2], "&lt;i&gt;needle&lt;/i&gt; &amp; co");
  EXPECT_EQ(snippets[3], "needle&lt;br&gt;");
  EXPECT_EQ(snippets[4], "https://a.example/?needle=&quot;&lt;x&gt;&quot;&amp;b=1");
  // Names and tag names are data, not markup: sent as stored.
  EXPECT_EQ(hits[2]["page_name"], "<i>needle</i> & co");
  // The same tag is escaped in its snippet and raw in tag_name, so a client may insert the snippet
  // as HTML but has to escape the name itself.
  EXPECT_EQ(hits[3]["tag_name"], "needle<br>");
  (void)w;
}

TEST_F(Search, RenderSnippet) {
  using search_detail::render_snippet;
  // The full-text query puts these two byte sequences around a match. Plain tags could not be
  // used, since escaping the text would escape them as well.
  const std::string open = "\xEF\xB7\x90", close = "\xEF\xB7\x91";
  EXPECT_EQ(render_snippet("a " + open + "b" + close + " <c>"), "a <mark>b</mark> &lt;c&gt;");
  // The leading close is dropped, the first open starts the mark, the second open is ignored while
  // one is active, and the end of the text closes it.
  EXPECT_EQ(render_snippet(close + "x" + open + "y" + open + "z"), "x<mark>yz</mark>");
  // Other characters sharing the lead bytes pass through.
  EXPECT_EQ(render_snippet("\xEF\xB7\xB0&"), "\xEF\xB7\xB0&amp;");
  // The text is wrapped in quotes and an inner quote is doubled, so a"b becomes "a""b" and cannot
  // end the phrase early.
  EXPECT_EQ(search_detail::fts_phrase("a\"b"), "\"a\"\"b\"");
  // Backslash, percent and underscore each get a backslash in front, then a bare percent is added
  // at both ends to match anywhere. The backslash has to be escaped too, or it would escape the
  // character after it.
  EXPECT_EQ(search_detail::like_pattern("1\\%_"), "%1\\\\\\%\\_%");
}

TEST_F(Search, WebsiteAddresses) {
  auto p = page("Sites");
  // One widget has a usable address. The others contain the word in the wrong member, hold a
  // number as the address, are not JSON at all, or are not websites.
  widget(p, "With", "website", R"({"url":"https://orion.example"})");
  widget(p, "Without", "website", R"({"title":"orion"})");
  widget(p, "Number", "website", R"({"url":42})");
  widget(p, "Broken", "website", "not json orion");
  widget(p, "Other", "code", R"({"url":"https://orion.example"})");
  auto hits = q("orion", owner);
  // The unparsable row has to be skipped rather than make the JSON extraction fail the whole
  // search.
  ASSERT_EQ(kinds(hits), (Strings{"website_url"}));
  EXPECT_EQ(hits[0]["widget_name"], "With");
}

// Names of three characters or more come from the trigram index, which its triggers keep: each
// change through its route is found by the new name, and the old name no longer finds it.
TEST_F(Search, ChangedNamesAreFoundByTheNewNameOnly) {
  auto p = page("Aardvark page");
  auto w = widget(p, "Caracal widget", "code");
  auto site = widget(p, "Site", "website", R"({"url":"https://gecko.example"})");
  auto t = tag("Echidna");
  tag_page(p, t);
  struct Case {
    const char* what;
    std::string path;
    // For the website, "data" is JSON text carried as a string, not a nested object.
    ojson body;
    // Lower-case search words for capitalised names, so case folding in the index is exercised as
    // well.
    std::string before, after;
    const char* kind;
    const char* key;  // the member naming the changed row
    // In the tag case this is the tagged page, because a hit carries the tag's name but not its
    // id.
    std::string id;
  } cases[] = {
      {"a page renamed", "/api/pages/" + p, {{"name", "Bonobo page"}}, "aardvark", "bonobo", "page_name", "page_id", p},
      {"a widget renamed", "/api/widgets/" + w, {{"name", "Dugong widget"}}, "caracal", "dugong", "widget_name",
       "widget_id", w},
      {"a tag renamed", "/api/tags/" + t, {{"name", "Fossa"}}, "echidna", "fossa", "tag", "page_id", p},
      {"a website address changed", "/api/widgets/" + site + "/data", {{"data", R"({"url":"https://hyrax.example"})"}},
       "gecko", "hyrax", "website_url", "widget_id", site},
  };
  // Matches both the kind and the row, so a hit of another kind or on another row does not count
  // as found.
  auto finds = [&](const std::string& text, const Case& c) {
    for (const auto& hit : q(text, owner))
      if (hit["result_type"] == c.kind && hit[c.key] == c.id) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Proves that the old name was indexed; otherwise its absence after the change would show
    // nothing.
    ASSERT_TRUE(finds(c.before, c)) << "not found before the change";
    auto changed = srv.put_json(c.path, c.body, owner);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(finds(c.after, c));
    // Checks the changed kind alone. A stale index entry would surface here as a hit of that kind.
    for (const auto& hit : q(c.before, owner)) EXPECT_NE(hit["result_type"], c.kind) << hit.dump();
  }
}

TEST_F(Search, TagMode) {
  // Created before "A page", so listing A first shows that rows are sorted by page name.
  auto b = page("B page");
  auto a = page("A page");
  auto hidden = page("Hidden", stranger_id);
  auto t = tag("Blue");
  auto other = tag("Red");
  tag_page(b, t);
  auto w = widget(a, "Card", "code");
  tag_widget(w, t);
  tag_page(a, t);
  tag_page(hidden, t);
  tag_page(a, other);
  // Matches q=sky below, so a text hit would appear if q were still used beside tag_id.
  text(a, "Blue sky");

  // q is ignored; rows by page name, the page tag before the widget tags of the same page.
  auto hits = search("tag_id=" + t + "&q=sky", owner);
  EXPECT_EQ(members(hits, "page_name"), (Strings{"A page", "A page", "B page"}));
  // "A page" carries the tag itself and through its widget, which gives two rows; a null widget
  // marks the page's own tag. The hidden page has the tag as well but is not listed.
  EXPECT_EQ(members(hits, "widget_id"), (Strings{"null", w, "null"}));
  for (const auto& h : hits) {
    EXPECT_EQ(h["result_type"], "tag");
    EXPECT_EQ(h["snippet"], "Blue");
    EXPECT_EQ(h["tag_name"], "Blue");
  }
  // The full order is A, A, B, so offset 2 is the B page.
  EXPECT_EQ(search("tag_id=" + t + "&limit=1&offset=2", owner)[0]["page_id"], b);
  EXPECT_TRUE(search("tag_id=", owner).empty());
  // An unknown tag gives an empty list and does not fall back to searching for q, which would find
  // "Blue sky".
  EXPECT_TRUE(search("tag_id=nope&q=sky", owner).empty());
}

TEST_F(Search, SearchTextsFunctionForOtherCallers) {
  auto p = page("Direct");
  text(p, "direct call");
  Claims me{owner_id, "owner", 0};
  // A zero and a negative paging value are passed straight to the function, and the one match
  // still comes back, so a caller in C++ does not depend on the route to correct them.
  auto r = search_texts(*srv.state(), me, std::string("direct"), std::nullopt, 0, -1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].result_type, "text");
  EXPECT_EQ((*r)[0].snippet, "<mark>direct</mark> call");
  // A random user id owns no page and has no grant. That is a success with no hits, not an error.
  Claims nobody{new_uuid(), "x", 0};
  auto none = search_texts(*srv.state(), nobody, std::string("direct"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// ---- advanced search ----

class Advanced : public Search {
 protected:
  // Filled in SetUp and used by the tests as ids in queries and expected hits.
  std::string p1, p2, p3, p4, foreign, t1, t2;
  void SetUp() override {
    // Has to run first: the helpers below need the server, the folder and the users that the base
    // fixture creates.
    Search::SetUp();
    t1 = tag("one");
    t2 = tag("two");
    // p1: page tag one, a code widget, rated 5, dated by its own time.
    p1 = page("P1", "", "2024-01-10T08:00:00+00:00");
    // The page counts by the latest date among itself, its widgets and their texts. P1's widget is
    // a day older than the page, so the page's own date stands.
    tag_page(p1, t1);
    widget(p1, "code", "code", std::nullopt, "2024-01-09T00:00:00+00:00");
    rate(p1, owner_id, 5);
    // p2: widget tagged one and two, a text widget, ratings 3 and 4.
    p2 = page("P2", "", "2024-02-01T00:00:00+00:00");
    // This widget moves P2 from 1 February to the last second of 20 February. That puts it ahead
    // of P4, dated midnight of the same day, and tests whether date_to covers the whole day.
    auto w2 = widget(p2, "w2", "text", std::nullopt, "2024-02-20T23:59:59+00:00");
    tag_widget(w2, t1);
    tag_widget(w2, t2);
    // The average is 3.5, so P2 passes min_rating=3.5 and fails 4 although one user gave a 4.
    rate(p2, owner_id, 3);
    rate(p2, reader_id, 4);
    // p3: dated by a text edited after the page and its widget.
    p3 = page("P3", "", "2024-03-01T00:00:00+00:00");
    text(p3, "comet tail", "2024-04-01T12:00:00.5+00:00");
    // text() dates the widget like its content, so the widget is moved back to March. The April
    // date is then left on the text row alone, which shows that texts count towards a page's date.
    sql("UPDATE widgets SET updated_at = '2024-03-02T00:00:00+00:00' WHERE page_id = $1", p3);
    // p4: nothing but the page, text mentions comet? no; name only.
    p4 = page("Comet P4", "", "2024-02-20T00:00:00+00:00");
    // Newest of all and tagged "one", so it would head the lists below if the access condition
    // were lost.
    foreign = page("Foreign", stranger_id, "2025-01-01T00:00:00+00:00");
    tag_page(foreign, t1);
  }
  // Searches as the owner and reduces the hits to page names, newest page first when there is no
  // q.
  Strings adv(const std::string& query) { return members(search(query, owner, "advanced"), "page_name"); }
};

TEST_F(Advanced, EachFilterAloneAndCombined) {
  // `pages` is the expected list in order, so sorting is checked along with filtering.
  struct Case {
    std::string query;
    Strings pages;
  };
  // Listed tags must all be present, on the page or its widgets, and so must listed widget types:
  // "text,code" finds nothing because no page has both. Blank list entries are dropped, so ",," is
  // no filter, while an unknown value matches no page. A minimum rating of 0 or less lets unrated
  // pages through. Both date bounds are inclusive.
  for (const auto& c : std::vector<Case>{
           {"", {"P3", "P2", "Comet P4", "P1"}},
           {"tag_ids=" + t1, {"P2", "P1"}},
           {"tag_ids=" + t2, {"P2"}},
           {"tag_ids=%20" + t1 + "%20,,%20" + t2 + "%20", {"P2"}},
           {"tag_ids=,,", {"P3", "P2", "Comet P4", "P1"}},
           {"tag_ids=unknown", {}},
           {"widget_types=code", {"P1"}},
           {"widget_types=text", {"P3", "P2"}},
           {"widget_types=text,code", {}},
           {"widget_types=nonsense", {}},
           {"min_rating=4", {"P1"}},
           {"min_rating=3.5", {"P2", "P1"}},
           {"min_rating=0", {"P3", "P2", "Comet P4", "P1"}},
           {"min_rating=-2", {"P3", "P2", "Comet P4", "P1"}},
           {"date_from=2024-02-20", {"P3", "P2", "Comet P4"}},
           {"date_to=2024-02-20", {"P2", "Comet P4", "P1"}},
           {"date_from=2024-02-20&date_to=2024-02-20", {"P2", "Comet P4"}},
           {"date_from=2024-04-01&date_to=2024-04-01", {"P3"}},  // the text's day, not the page's
           {"date_from=2024-03-01&date_to=2024-03-31", {}},
           {"date_from=&date_to=", {"P3", "P2", "Comet P4", "P1"}},
           {"tag_ids=" + t1 + "&min_rating=4", {"P1"}},
           {"tag_ids=" + t1 + "&widget_types=text&date_from=2024-02-01", {"P2"}},
           {"tag_ids=" + t1 + "&widget_types=text&min_rating=4", {}},
           {"limit=0", {"P3"}},
           {"limit=2&offset=1", {"P2", "Comet P4"}},
           {"limit=2&offset=-4", {"P3", "P2"}},
           {"offset=10", {}},
       }) {
    EXPECT_EQ(adv(c.query), c.pages) << c.query;
  }
  // P2 is the sole page with tag two. Comparing the dumps checks names, order and nulls at once: a
  // hit without q has the same members as a text hit, with just the page fields and a 0.0 rank
  // filled.
  auto hit = search("tag_ids=" + t2, owner, "advanced")[0];
  EXPECT_EQ(hit.dump(), ojson({{"result_type", "page"},
                               {"widget_id", nullptr},
                               {"widget_name", nullptr},
                               {"widget_type", nullptr},
                               {"page_id", p2},
                               {"page_name", "P2"},
                               {"folder_id", folder_id},
                               {"snippet", nullptr},
                               {"tag_name", nullptr},
                               {"rank", 0.0}})
                            .dump());
}

TEST_F(Advanced, TextQueryOverTheFilteredPages) {
  // Without filters: every kind of hit on the caller's pages, text first.
  auto all = search("q=comet", owner, "advanced");
  // The text hit is on P3 and the name hit is "Comet P4".
  EXPECT_EQ(kinds(all), (Strings{"text", "page_name"}));
  // P4 has no widgets, so the type filter removes its name hit and leaves P3's text.
  EXPECT_EQ(search("q=comet&widget_types=text", owner, "advanced").size(), 1u);
  // P3 counts as April because of its text, so this bound removes it.
  EXPECT_EQ(members(search("q=comet&date_to=2024-02-28", owner, "advanced"), "page_name"), (Strings{"Comet P4"}));
  EXPECT_TRUE(search("q=comet&tag_ids=" + t2, owner, "advanced").empty());
  // A filter that matches no page must give no hits; treating the empty set as no filter would
  // return both comet hits.
  EXPECT_TRUE(search("q=comet&tag_ids=unknown", owner, "advanced").empty());
  EXPECT_EQ(search("q=comet&limit=0", owner, "advanced").size(), 1u);
  // Foreign pages stay out even when they carry the tag.
  EXPECT_TRUE(search("q=Foreign&tag_ids=" + t1, owner, "advanced").empty());
}

TEST_F(Advanced, LimitClampAndBadQueries) {
  {
    // As in LimitAndOffset, the block releases the connection before the requests are sent.
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto tx = db::Tx::begin(*conn);
    ASSERT_TRUE(tx.has_value());
    // With P1 to P4 the owner has 209 pages, more than the largest page of 200.
    for (int i = 0; i < 205; ++i)
      ASSERT_TRUE(db::exec(tx->db(),
                           "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
                           "VALUES ($1, $2, $3, $4, $5, $5)",
                           new_uuid(), folder_id, fmt::format("Bulk {}", i), owner_id, kT));
    ASSERT_TRUE(tx->commit().has_value());
  }
  // Without a limit this route gives 100 rows, and a larger limit is cut to 200; the text route
  // uses 20 and 100.
  EXPECT_EQ(search("", owner, "advanced").size(), 100u);
  EXPECT_EQ(search("limit=1000", owner, "advanced").size(), 200u);
  // 209 pages less the 200 skipped leave 9; the foreign page is not counted.
  EXPECT_EQ(search("limit=1000&offset=200", owner, "advanced").size(), 9u);
  // An empty offset is an error here, although empty dates are accepted as no filter.
  for (const char* bad : {"min_rating=high", "limit=x", "offset=", "q=a&q=b", "min_rating=1&min_rating=2"}) {
    auto r = srv.get(std::string("/api/search/advanced?") + bad, owner);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << bad << ": " << r.body;
  }
}

}  // namespace
}  // namespace drelva::test
