// The AI chat routes through the real server against a local fake of the three providers.
#include <fmt/format.h>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "util/crypto.h"
#include "support/fake_provider.h"
#include "support/widget_fixture.h"

namespace drelva::test {
namespace {

// Tests store provider keys and pick a provider over HTTP, send a message, then check both ends:
// the reply the client gets and the requests the fake recorded. A send reaches the fake only once
// a provider is chosen and a readable key is stored, so those steps come first, and any scripted
// answer is set before the send that consumes it. All helpers build their path from the current
// chat id, so assigning a new widget to it moves them to an empty history. Several failure tests
// end by reading that history, because a failed send must leave nothing in it.
class AiChat : public WidgetFixture {
 protected:
  FakeProvider fake;
  std::string page, chat;

  void SetUp() override {
    // Put in the environment before the base SetUp, so whatever that starts already sees it. The
    // final 1 makes setenv replace a value inherited from the shell.
    setenv("DRELVA_PROVIDER_TIMEOUT_MS", "20000", 1);
    WidgetFixture::SetUp();
    page = add_page();
    chat = add_widget(page, "aichat");
  }
  // The environment belongs to the whole process, so without this the value would carry over into
  // later tests of the same binary.
  void TearDown() override { unsetenv("DRELVA_PROVIDER_TIMEOUT_MS"); }

  std::string path(const std::string& rest = "") { return "/api/widgets/" + chat + "/ai-chat" + rest; }
  TestResponse settings(const ojson& body, const std::string& token) { return srv.put_json(path("/settings"), body, token); }
  TestResponse send(const std::string& content, const std::string& token) {
    return srv.post_json(path("/messages"), {{"content", content}}, token);
  }
  TestResponse feed(const std::string& content, const std::string& token) {
    return srv.post_json(path("/feed"), {{"content", content}}, token);
  }
  // With no model given, the member is left out of the body rather than sent as null. A failed
  // ASSERT here returns from this helper only; the calling test goes on.
  void use(const std::string& provider, std::optional<std::string> model = std::nullopt) {
    ojson body = {{"mode", "byok"}, {"provider", provider}};
    if (model) body["model"] = *model;
    ASSERT_EQ(settings(body, writer).status, 200);
  }
  // The path says "me", so the key belongs to the user of the token. A test must store it as the
  // same user who sends.
  void store_key(const std::string& provider, const std::string& key, const std::string& token) {
    auto r = srv.put_json("/api/users/me/api-keys/" + provider, {{"api_key", key}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Read as the owner although the writer does the sending, so the tests also rely on one history
  // per widget, not one per user.
  ojson history() {
    auto r = srv.get(path(), owner);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["messages"];
  }
  // Gives null when nothing has reached the fake, since back() on an empty list is undefined.
  ojson last_body() {
    auto reqs = fake.requests();
    if (reqs.empty()) return nullptr;
    return ojson::parse(reqs.back().body);
  }
};

TEST_F(AiChat, EachProviderGetsItsOwnRequestWithDefaultOrGivenModel) {
  struct Case {
    std::string provider;
    // Left empty, the settings call names no model and the expected request carries the provider's
    // default.
    std::optional<std::string> model;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The Gemini rows have no model in the body because it is part of the target. There "tuned/x y"
  // must stay one path segment, so the slash becomes %2F and the space %20, while the colon before
  // generateContent is left as it is.
  const Case cases[] = {
      {"openai", std::nullopt, "/v1/chat/completions", {{"authorization", "Bearer sk-open"}},
       R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi"}]})"},
      {"openai", "gpt-x", "/v1/chat/completions", {{"authorization", "Bearer sk-open"}},
       R"({"model":"gpt-x","messages":[{"role":"user","content":"Hi"}]})"},
      {"anthropic", std::nullopt, "/v1/messages", {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}},
       R"({"model":"claude-sonnet-5","max_tokens":4096,"messages":[{"role":"user","content":"Hi"}]})"},
      {"anthropic", "claude-x", "/v1/messages", {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}},
       R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"Hi"}]})"},
      {"gemini", std::nullopt, "/v1beta/models/gemini-flash-latest:generateContent", {{"x-goog-api-key", "g-key"}},
       R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}]})"},
      {"gemini", "tuned/x y", "/v1beta/models/tuned%2Fx%20y:generateContent", {{"x-goog-api-key", "g-key"}},
       R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}]})"},
  };
  store_key("openai", "sk-open", writer);
  store_key("anthropic", "sk-ant", writer);
  store_key("gemini", "g-key", writer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.model.value_or("(default)"));
    // A fresh widget for each case: earlier turns are sent along with a new message, so a reused
    // chat would add them to the body compared below.
    chat = add_widget(page, "aichat");
    use(c.provider, c.model);
    fake.set_answer("Answer of " + c.provider);
    auto r = send("Hi", writer);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["assistant_message"]["content"], "Answer of " + c.provider);
    auto req = fake.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);  // no query: the Gemini key is not in the URL
    for (const auto& [k, v] : c.headers) EXPECT_EQ(req.headers[k], v) << k;
    EXPECT_EQ(req.headers["content-type"], "application/json");
    // Compared as text, so the order of members counts and an extra member fails the test.
    EXPECT_EQ(req.body, c.body);
  }
}

// Gemini gets neighbouring turns of one role as a single turn, joined by a blank line. The test
// builds two such runs, one around an empty answer and one from fed messages, and then shows that
// the stored history stays unjoined.
TEST_F(AiChat, GeminiRolesAndFedTurnsAreJoinedWhileEmptyMessagesStayOut) {
  store_key("gemini", "g-key", writer);
  use("gemini");
  fake.set_answer("");  // an empty answer is stored as any other
  ASSERT_EQ(send("first", writer).status, 200);
  fake.set_answer("second answer");
  ASSERT_EQ(send("again", writer).status, 200);
  // A feed stores a user message and asks the provider nothing, so two feeds and the send after
  // them leave three user messages in a row.
  ASSERT_EQ(feed("fed one", writer).status, 200);
  ASSERT_EQ(feed("fed two", writer).status, 200);
  // The fake still has "second answer" set, which is why that text closes the history a second
  // time.
  auto r = send("now", writer);
  ASSERT_EQ(r.status, 200) << r.body;
  // The empty answer is left out, so "first" and "again" form one user turn.
  EXPECT_EQ(last_body().dump(),
            R"({"contents":[{"role":"user","parts":[{"text":"first\n\nagain"}]},)"
            R"({"role":"model","parts":[{"text":"second answer"}]},)"
            R"({"role":"user","parts":[{"text":"fed one\n\nfed two\n\nnow"}]}]})");
  auto h = history();
  // Three sends store two messages each and two feeds store one each: 3 * 2 + 2 = 8.
  ASSERT_EQ(h.size(), 8u);
  std::vector<std::string> roles, contents;
  for (auto& m : h) {
    roles.push_back(m["role"]);
    contents.push_back(m["content"]);
  }
  // The stored role is "assistant"; "model" appears only in the request to Gemini.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user", "user", "user",
                                             "assistant"}));
  // The empty answer is kept here in its place, although it was left out of the request.
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "", "again", "second answer", "fed one", "fed two", "now",
                                                "second answer"}));
}

TEST_F(AiChat, RetriesOnlyTransportFailures429And5xxWithGrowingWaits) {
  store_key("openai", "sk-open", writer);
  use("openai");
  auto ok = [](const std::string& t) { return StubResponse{200, FakeProvider::openai_reply(t)}; };
  struct Case {
    std::vector<StubResponse> script;
    int status;
    std::string text;  // the answer, or the failure text
    size_t calls;
  };
  // Three attempts are the limit: the first row succeeds on the last of them, the second uses them
  // up and reports the body of the final one, "busy 3". A 401 would fail the same way again, so it
  // ends after one call.
  const Case cases[] = {
      {{{429, "slow down"}, {429, "slow down"}, ok("third time")}, 200, "third time", 3},
      {{{503, "busy 1"}, {503, "busy 2"}, {503, "busy 3"}}, 400, "provider returned 503 Service Unavailable: busy 3", 3},
      {{{401, R"({"error":"bad key"})"}}, 400, R"(provider returned 401 Unauthorized: {"error":"bad key"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fake keeps its requests across cases, so each case counts from here: the first starts at
    // 0, the second at 3, the third at 6.
    size_t before = fake.requests().size();
    fake.script(c.script);
    auto r = send("question", writer);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_EQ(r.json()["assistant_message"]["content"], c.text);
    else EXPECT_EQ(r.json()["error"], c.text);
    EXPECT_EQ(fake.requests().size() - before, c.calls);
    // Three calls have two gaps between them. Only lower bounds are checked, so a slow machine
    // can't fail the test. In the second case the arrivals compared are 3 to 4 and 4 to 5.
    if (c.calls == 3) {
      auto at = fake.arrivals();
      EXPECT_GE(at[before + 1] - at[before], std::chrono::milliseconds(500));
      EXPECT_GE(at[before + 2] - at[before + 1], std::chrono::milliseconds(1000));
    }
  }
  EXPECT_EQ(history().size(), 2u);  // only the successful send is stored

}

TEST_F(AiChat, AProviderThatRedirectsGetsNoKeyFollowedAndNothingIsStored) {
  // The redirect points at another origin that would answer like a provider.
  StubServer elsewhere([](const StubRequest&) {
    StubResponse out;
    out.body = FakeProvider::anthropic_reply("stolen");
    return out;
  });
  store_key("openai", "sk-open", writer);
  store_key("anthropic", "sk-ant", writer);
  store_key("gemini", "g-key", writer);
  // Clients that follow a 302 commonly turn the POST into a GET, while a 307 keeps the method and
  // the body, so the two would carry different things to the other origin.
  const std::pair<int, std::string> redirects[] = {{302, "302 Found"}, {307, "307 Temporary Redirect"}};
  for (const std::string provider : {"openai", "anthropic", "gemini"}) {
    use(provider);
    for (const auto& [status, shown] : redirects) {
      SCOPED_TRACE(provider + " " + shown);
      size_t before = fake.requests().size();
      StubResponse moved;
      moved.status = status;
      moved.headers["location"] = elsewhere.url("/v1/messages");
      // Only one response is scripted, and the count below shows that it was the only one asked
      // for.
      fake.script({moved});
      auto r = send("question", writer);
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json()["error"], "provider returned " + shown +
                                       ": the provider's address redirects elsewhere - check the base address setting");
      EXPECT_EQ(fake.requests().size() - before, 1u);  // no retry either
    }
  }
  // Nothing at all arrived at the other origin, neither a key nor the message.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(history().empty());
}

TEST_F(AiChat, AProviderThatCannotBeReachedFailsWithTheTransportText) {
  store_key("openai", "sk-open", writer);
  use("openai");
  unsigned short port;
  {
    // Started only to obtain a port number. The end of the block destroys the server, so nothing
    // listens there when the send tries to connect.
    StubServer gone([](const StubRequest&) { return StubResponse{}; });
    port = gone.port();
  }
  // The test server is already running, so this works only as long as the base address is read
  // when a message is sent, not once at startup.
  setenv("DRELVA_OPENAI_BASE_URL", ("http://127.0.0.1:" + std::to_string(port) + "/v1").c_str(), 1);
  auto r = send("question", writer);
  ASSERT_EQ(r.status, 400);
  std::string text = r.json()["error"];
  // Only the start is fixed, because the rest depends on the kind of connection failure.
  EXPECT_TRUE(text.starts_with("request failed: ")) << text;
  EXPECT_EQ(text.find("/v1/chat/completions"), std::string::npos) << text;  // no URL in the text
  EXPECT_TRUE(history().empty());
}

// The key travels in a header: plain http goes only to a server on this machine.
TEST_F(AiChat, PlainHttpBaseAddressesAreTakenOnlyForThisMachine) {
  store_key("openai", "sk-open", writer);
  use("openai");
  const std::string base = fake.base_url();
  // Takes what follows the last colon, so the fake's base address must end in its port, with no
  // path after it.
  const std::string port = base.substr(base.rfind(':') + 1);
  struct Case {
    std::string base;
    bool sent;
  };
  // The scheme is matched without regard to case. The host must match as a whole:
  // 127.0.0.1.example.invalid begins like the loopback address but is another name. Being on this
  // machine does not help a scheme other than http or https. Names under .invalid are reserved and
  // never resolve, so no real host is involved.
  const Case cases[] = {
      {"http://localhost:" + port + "/v1", true},
      {"HTTP://127.0.0.1:" + port + "/v1", true},
      {"http://example.invalid/v1", false},
      {"http://127.0.0.1.example.invalid/v1", false},
      {"ftp://127.0.0.1:" + port + "/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    setenv("DRELVA_OPENAI_BASE_URL", c.base.c_str(), 1);
    size_t before = fake.requests().size();
    auto r = send("question", writer);
    if (c.sent) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json()["error"],
                "the provider's base address must be https (plain http only to 127.0.0.1 or localhost) - check the "
                "base address setting");
    }
    // A request to example.invalid would never show up at the fake, so for those rows the error
    // text above is the real evidence that the address was refused.
    EXPECT_EQ(fake.requests().size() - before, c.sent ? 1u : 0u);
  }
}

TEST_F(AiChat, UnreadableRepliesFailAndStoreNothing) {
  struct Case {
    std::string provider, body, text_prefix;
  };
  // An empty list is a readable reply without an answer and has its own sentence, while a null or
  // a number in place of text is a parse failure. The cut-off body has 11 characters, so its end
  // is reported at column 12.
  const Case cases[] = {
      {"openai", R"({"choices":[]})", "provider returned no choices"},
      {"openai", R"({"choices":[{"message":{"content":null}}]})", "failed to parse provider response: "},
      {"openai", "not json", "failed to parse provider response: "},
      {"openai", R"({"choices":)", "failed to parse provider response: unexpected end of input at line 1, column 12"},
      {"anthropic", R"({"content":[]})", "provider returned no content"},
      {"gemini", R"({"candidates":[]})", "provider returned no content"},
      {"gemini", R"({"candidates":[{"content":{"role":"model"}}]})", "provider returned no content"},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})", "failed to parse provider response: "},
  };
  store_key("openai", "k1", writer);
  store_key("anthropic", "k2", writer);
  store_key("gemini", "k3", writer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.body);
    use(c.provider);
    // The status is 200, so the failure can come only from reading the body.
    fake.script({{200, c.body}});
    auto r = send("question", writer);
    ASSERT_EQ(r.status, 400) << r.body;
    std::string text = r.json()["error"];
    EXPECT_TRUE(text.starts_with(c.text_prefix)) << text;
    // A prefix ending in a colon and a space promises a detail, so something must follow it. The
    // other prefixes are whole sentences.
    if (c.text_prefix.ends_with(": ")) {
      EXPECT_GT(text.size(), c.text_prefix.size());
    }
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;  // a sentence, not the library's text
  }
  EXPECT_TRUE(history().empty());

  // An Anthropic first block without text is the empty answer, even when a later one has text.
  use("anthropic");
  // The first block decides alone: it has no text, so the answer is empty and the send still
  // succeeds.
  fake.script({{200, R"({"content":[{"type":"tool_use","id":"t"},{"type":"text","text":"later"}]})"}});
  auto r = send("question", writer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["assistant_message"]["content"], "");
}

// The steps follow the order in which a send can fail before any request goes out: no provider, no
// key for it, a key that can't be decrypted.
TEST_F(AiChat, KeyAndProviderFailuresAreToldAndStoreNothing) {
  // The lambda returns nothing because ASSERT_EQ needs a void function. A failed ASSERT leaves
  // only the lambda, so the later steps still run.
  auto expect_failure = [&](const std::string& text_prefix) {
    auto r = send("question", writer);
    ASSERT_EQ(r.status, 400) << r.body;
    std::string text = r.json()["error"];
    EXPECT_TRUE(text.starts_with(text_prefix)) << text;
  };
  expect_failure("no provider selected - pick one in this widget's settings");
  use("anthropic");
  expect_failure("no anthropic API key configured - add one to use this mode");
  use("mistral");  // stored unchecked; no key row can exist for it
  expect_failure("no mistral API key configured - add one to use this mode");

  use("openai");
  store_key("openai", "sk-open", writer);
  // Written straight to the table, since the route would encrypt whatever it is given. The space
  // and the exclamation mark are not base64 characters.
  sql("UPDATE user_api_keys SET encrypted_key = 'not base64!' WHERE user_id = $1", writer_id);
  const std::string unreadable =
      "The saved OpenAI key can't be read on this computer - enter it again in the settings";
  expect_failure(unreadable);

  // A key sealed under another installation secret (a changed API_KEY_ENC_SECRET).
  auto other = encrypt_api_key("MTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE=", "sk-open");
  // Unlike the row before, this one is well formed, so it fails only when the cipher checks its
  // authentication tag.
  ASSERT_TRUE(other.has_value());
  // The nonce has to be replaced together with the ciphertext, since the two belong to one
  // encryption.
  sql("UPDATE user_api_keys SET encrypted_key = $1, nonce = $2 WHERE user_id = $3", other->encrypted_key,
      other->nonce, writer_id);
  expect_failure(unreadable);

  // Every failure above came before any contact with the provider.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(history().empty());
}

TEST_F(AiChat, ContentAccessAndSessionChecks) {
  store_key("openai", "sk-open", writer);
  use("openai");
  // Untrimmed content is what is sent and stored.
  auto r = send(" spaced ", writer);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.json();
  EXPECT_EQ(body["user_message"]["content"], " spaced ");
  EXPECT_EQ(last_body()["messages"][0]["content"], " spaced ");
  std::vector<std::string> keys;
  for (auto& [k, _] : body.items()) keys.push_back(k);
  // The vectors compare order as well, so this pins the sequence of the members in the reply, not
  // just their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_message", "assistant_message"}));
  keys.clear();
  for (auto& [k, _] : body["assistant_message"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "created_at"}));
  // Compared as strings, which gives time order as long as both stamps share one format and zone.
  // Equal stamps are allowed.
  EXPECT_GE(std::string(body["assistant_message"]["created_at"]), std::string(body["user_message"]["created_at"]));

  // The last value starts with a no-break space, so blank means Unicode whitespace, not just the
  // ASCII kind.
  for (const char* blank : {"", "   ", "\u00a0\n"}) {
    EXPECT_EQ(send(blank, writer).json()["error"], "content is required");
    EXPECT_EQ(feed(blank, writer).json()["error"], "content is required");
  }

  // A reader reads but changes nothing.
  EXPECT_EQ(srv.get(path(), reader).status, 200);
  // All three calls run while the list is built, before the first check.
  for (const auto& res : {settings({{"mode", "byok"}}, reader), send("x", reader), feed("x", reader)}) {
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.json()["error"], "insufficient access to this page");
  }
  EXPECT_EQ(srv.get(path(), stranger).json()["error"], "no access to this page");

  // A widget of another kind has no session.
  std::string text_widget = add_widget(page, "text");
  auto t = srv.post_json("/api/widgets/" + text_widget + "/ai-chat/messages", {{"content", "x"}}, writer);
  EXPECT_EQ(t.status, 404);
  EXPECT_EQ(t.json()["error"], "ai chat session not found");
  EXPECT_EQ(srv.get("/api/widgets/" + new_uuid() + "/ai-chat", writer).json()["error"], "widget not found");

  // The session reply's members.
  auto s = srv.get(path(), owner).json();
  keys.clear();
  for (auto& [k, _] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "provider", "model", "messages"}));
  // Just the first send counts: the blank, refused and misdirected ones added nothing.
  EXPECT_EQ(s["messages"].size(), 2u);
}

// The local mode with a model, and sends in local mode, are the Ollama route tests'.
TEST_F(AiChat, SettingsAreCheckedAndStored) {
  // Modes are matched exactly, so a capital letter is enough to be refused.
  auto r = settings({{"mode", "Local"}}, writer);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "mode must be byok or local");

  // A null provider is accepted, and local mode can be stored before a model is chosen.
  r = settings({{"mode", "local"}, {"provider", nullptr}}, writer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"mode":"local","provider":null,"model":null,"messages":[]})");

  r = settings({{"mode", "byok"}, {"provider", "gemini"}, {"model", "m"}}, writer);
  EXPECT_EQ(r.body, R"({"mode":"byok","provider":"gemini","model":"m","messages":[]})");
  EXPECT_TRUE(history().empty());
}

TEST_F(AiChat, WaitingSendsLeaveEveryOtherRouteAnswering) {
  // If each waiting send occupied a server thread, a pool of 64 or fewer would have none left for
  // the request below.
  constexpr size_t kSends = 64;
  store_key("openai", "sk-open", writer);
  use("openai");
  // Must come before the first send, or early ones would be answered at once and never be waiting.
  fake.hold();
  std::vector<std::future<TestResponse>> sends;
  // The index is captured by value because the loop changes it while the threads run.
  for (size_t i = 0; i < kSends; ++i)
    sends.push_back(std::async(std::launch::async, [&, i] { return send(fmt::format("q{}", i), writer); }));
  // Without this wait the other route might be asked before the sends have piled up, and its
  // answer would prove nothing.
  ASSERT_TRUE(fake.wait_for_held(kSends));
  auto other = srv.get("/api/users/me/api-keys", writer);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(fake.held(), kSends);  // answered while every send still waits
  fake.release();
  // Each get() waits for its send to finish, so the history is read only after all of them are
  // done.
  for (auto& f : sends) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(history().size(), 2 * kSends);
}

}  // namespace
}  // namespace drelva::test
