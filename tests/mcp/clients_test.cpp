// Client set-up through the server, on a temporary home folder.
#include "mcp/clients.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/query.h"
#include "mcp/settings.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "util/fs.h"

namespace drelva::mcp {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

// HOME points at a fresh folder for the test and is put back afterwards.
class HomeFolder {
 public:
  // Both variables are saved in the order the destructor restores them. USERPROFILE is cleared as
  // well, so that the real user's folder can't stand in when a test removes HOME.
  HomeFolder() {
    for (const char* v : {"HOME", "USERPROFILE"}) {
      const char* old = std::getenv(v);
      // Copied into a string because a later setenv may invalidate the pointer from getenv. An
      // empty optional means the variable was unset, which differs from set but empty.
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  // Runs before the members are destroyed, so the environment is back in place by the time the
  // folder goes away.
  ~HomeFolder() {
    // The order must match the constructor's list: saved_[0] is HOME and saved_[1] is USERPROFILE.
    const char* names[] = {"HOME", "USERPROFILE"};
    for (size_t i = 0; i < 2; ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_{"drelva-home-"};
  std::vector<std::optional<std::string>> saved_;
};

// Permission bits without the file type, so results compare directly with values such as 0600u.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
void put(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}
std::string get(const fs::path& p) { return read_file(p).value(); }

// Members are built in the order declared and destroyed in reverse. `home` has to come first, so
// that HOME already points at the temporary folder when the server is built and is restored only
// after the server is gone; `session` needs `srv`, and both file paths need `home`.
class McpClients : public ::testing::Test {
 protected:
  HomeFolder home;
  TestServer srv;
  std::string session = srv.guest_token();
  fs::path code_file = home.path() / ".claude.json";
  fs::path app_file = home.path() / ".config" / "Claude" / "claude_desktop_config.json";

  // Tells whether a token is live by its status: 200 when the endpoint accepts it, 401 when it
  // doesn't. The answer's body isn't looked at.
  int ping(const std::string& token) {
    return srv.request("POST", "/mcp", R"({"id":1,"method":"ping"})",
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}})
        .status;
  }
  // Counts rows in the table itself, over all users, so it shows leftovers that no response would
  // mention.
  int64_t tokens_named(const std::string& name) {
    auto conn = srv.pool().get();
    return db::query_one<int64_t>(conn->db(), "SELECT COUNT(*) AS n FROM mcp_tokens WHERE name = $1",
                                  [](const db::Row& r) { return r.i64("n"); }, name)
        .value();
  }
  // Asks the server anew on each call, so it reflects a file changed just before. Uses EXPECT
  // because a fatal assertion can't be used in a function that returns a value; an id not in the
  // list gives JSON null.
  ojson status_of(const std::string& id) {
    auto r = srv.get("/api/mcp/clients", session);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& c : r.json())
      if (c["id"] == id) return c;
    return nullptr;
  }
};

TEST_F(McpClients, StatusOfNothingConfigured) {
  auto r = srv.get("/api/mcp/clients", session);
  ASSERT_EQ(r.status, 200);
  ojson list = r.json();
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  // The member order is part of the check, as the keys are collected in the order they arrive.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "config_path", "detected", "configured", "outdated", "error",
                                            "preview", "after_saving"}));
  EXPECT_EQ(list[0]["id"], "claude_code");
  EXPECT_EQ(list[0]["name"], "Claude Code");
  EXPECT_EQ(list[0]["config_path"], code_file.string());
  EXPECT_EQ(list[0]["detected"], false);
  EXPECT_EQ(list[0]["configured"], false);
  EXPECT_TRUE(list[0]["error"].is_null());
  // No token exists yet, so the preview carries a placeholder in its place. It shows only the
  // `drelva` member, without the mcpServers object around it.
  EXPECT_EQ(list[0]["preview"],
            "{\n  \"drelva\": {\n    \"type\": \"http\",\n    \"url\": \"" + srv.base_url() + "/mcp\",\n    \"headers\": {\n"
            "      \"Authorization\": \"Bearer drl_\u2026 (created when you save)\"\n    }\n  }\n}");
  EXPECT_EQ(list[0]["after_saving"],
            "New Claude Code sessions have Drelva (in a running one, reconnect it from /mcp).");
  EXPECT_EQ(list[1]["id"], "claude_app");
  EXPECT_EQ(list[1]["config_path"], app_file.string());
  EXPECT_EQ(list[1]["detected"], false);
  EXPECT_EQ(list[1]["after_saving"], "Quit and reopen the Claude app to load Drelva.");

  // A folder is enough to count as detected: neither configuration file exists at this point.
  fs::create_directories(home.path() / ".claude");
  fs::create_directories(app_file.parent_path());
  EXPECT_EQ(status_of("claude_code")["detected"], true);
  EXPECT_EQ(status_of("claude_app")["detected"], true);

  put(code_file, "[1]");
  // A broken file is reported inside the client's own item while the request still answers 200, so
  // one bad file doesn't hide the other client.
  ojson bad = status_of("claude_code");
  EXPECT_EQ(bad["configured"], false);
  EXPECT_EQ(bad["error"],
            code_file.string() + " isn't valid JSON - fix or remove it first, Drelva won't overwrite it");

  EXPECT_EQ(srv.get("/api/mcp/clients").status, 401);
  // Only a full id is known: `claude` matches neither claude_code nor claude_app.
  EXPECT_EQ(srv.post_json("/api/mcp/clients/claude", ojson::object(), session).body,
            R"({"error":"unknown client: claude"})");
}

TEST_F(McpClients, SetUpClaudeCodeFromNothing) {
  // Sent with an empty body and no content type, where the other tests post {}; set-up needs
  // nothing from the body.
  auto r = srv.request("POST", "/api/mcp/clients/claude_code", "", {{"Authorization", "Bearer " + session}});
  ASSERT_EQ(r.status, 200) << r.body;
  // backup_path is present but null, because there was no file to copy.
  EXPECT_EQ(r.body, ojson({{"config_path", code_file.string()}, {"backup_path", nullptr}}).dump());
  EXPECT_EQ(mode_of(code_file), 0600u);
  std::string text = get(code_file);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"mcpServers\": {\n    \"drelva\": {\n      \"type\": \"http\""), std::string::npos);
  ojson file = ojson::parse(text);
  std::string auth = file["mcpServers"]["drelva"]["headers"]["Authorization"];
  ASSERT_TRUE(auth.starts_with("Bearer drl_"));
  // substr(7) cuts off "Bearer ", which is 7 characters with its space.
  EXPECT_EQ(ping(auth.substr(7)), 200);  // the written token works
  // The token goes into the file alone; the response must not repeat it.
  EXPECT_EQ(r.body.find("drl_"), std::string::npos);
  EXPECT_EQ(status_of("claude_code")["configured"], true);
  EXPECT_EQ(status_of("claude_code")["outdated"], false);
  EXPECT_EQ(tokens_named("Claude Code (set up by Drelva)"), 1);
}

TEST_F(McpClients, SetUpKeepsOtherServersAndReplacesItsToken) {
  // The old entry stands between two others and the top-level names are not in alphabetical order,
  // so sorting or re-adding anything would show. The loose 0640 mode lets the test see the bits
  // being tightened.
  put(code_file,
      "{\n\"z\": 1, \"mcpServers\": {\"other\": {\"command\": \"x\"}, \"drelva\": {\"old\": 1}, \"last\": {}},"
      " \"a\": [true]}",
      0640);
  ASSERT_EQ(srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session).status, 200);
  // Taken before the second set-up, which overwrites this file; it is needed later to check both
  // the backup and the token's end.
  std::string first_token = ojson::parse(get(code_file))["mcpServers"]["drelva"]["headers"]["Authorization"];
  first_token = first_token.substr(7);

  auto r = srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session);
  ASSERT_EQ(r.status, 200) << r.body;
  // The second backup replaces the first under the same name, so only the state just before the
  // latest set-up is kept.
  EXPECT_EQ(r.json()["backup_path"], code_file.string() + ".drelva-backup");
  ojson file = ojson::parse(get(code_file));
  std::vector<std::string> top, servers;
  for (auto it = file.begin(); it != file.end(); ++it) top.push_back(it.key());
  for (auto it = file["mcpServers"].begin(); it != file["mcpServers"].end(); ++it) servers.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"z", "mcpServers", "a"}));
  EXPECT_EQ(servers, (std::vector<std::string>{"other", "drelva", "last"}));
  EXPECT_EQ(file["mcpServers"]["other"].dump(), R"({"command":"x"})");
  // the backup is the file before this set-up; no group or other bits on anything holding a token
  EXPECT_EQ(ojson::parse(get(code_file.string() + ".drelva-backup"))["mcpServers"]["drelva"]["headers"]["Authorization"],
            "Bearer " + first_token);
  EXPECT_EQ(mode_of(code_file), 0600u);
  EXPECT_EQ(mode_of(code_file.string() + ".drelva-backup"), 0600u);
  EXPECT_FALSE(fs::exists(code_file.string() + ".drelva-tmp"));

  // The backup still holds this token, but it no longer opens anything.
  EXPECT_EQ(ping(first_token), 401);  // the earlier set-up token is gone
  // One row after two set-ups: the new token takes the old one's place instead of piling up beside
  // it.
  EXPECT_EQ(tokens_named("Claude Code (set up by Drelva)"), 1);
}

TEST_F(McpClients, ClaudeAppEntryAndOutdated) {
  put(app_file, "  \n");  // blank counts as empty
  ASSERT_EQ(srv.post_json("/api/mcp/clients/claude_app", ojson::object(), session).status, 200);
  // Repeated so that the count below shows replacement for this client too.
  ASSERT_EQ(srv.post_json("/api/mcp/clients/claude_app", ojson::object(), session).status, 200);
  EXPECT_EQ(tokens_named("Claude app (set up by Drelva)"), 1);
  ojson entry = ojson::parse(get(app_file))["mcpServers"]["drelva"];
  // Compared with the same function instead of a fixed path, since the executable's place differs
  // between machines.
  EXPECT_EQ(entry["command"], current_exe_path());
  EXPECT_EQ(entry["args"], ojson::array({"mcp-bridge", srv.base_url() + "/mcp"}));
  EXPECT_TRUE(entry["env"]["DRELVA_AUTH"].get<std::string>().starts_with("Bearer drl_"));
  EXPECT_EQ(status_of("claude_app")["outdated"], false);

  // the executable moved
  ojson file = ojson::parse(get(app_file));
  file["mcpServers"]["drelva"]["command"] = "/old/place/drelva";
  put(app_file, file.dump());
  EXPECT_EQ(status_of("claude_app")["configured"], true);
  // The entry still counts as configured: outdated is a separate flag, raised when the command
  // isn't the current executable's path.
  EXPECT_EQ(status_of("claude_app")["outdated"], true);
  // An entry without any command is treated like one with the wrong command.
  file["mcpServers"]["drelva"].erase("command");
  put(app_file, file.dump());
  EXPECT_EQ(status_of("claude_app")["outdated"], true);
  // Claude Code's entry is never outdated
  put(code_file, R"({"mcpServers":{"drelva":{"command":"/elsewhere"}}})");
  // The entry names a foreign command, which would make the other client outdated, yet it has no
  // effect here.
  EXPECT_EQ(status_of("claude_code")["outdated"], false);
}

TEST_F(McpClients, RefusedFilesAreLeftAlone) {
  struct Case {
    std::string text;
    int status;
  };
  // An array, a cut-off object and null are the caller's to mend and give 400; the byte 0xfe can't
  // occur in UTF-8 and gives 500.
  const Case cases[] = {{"[]", 400}, {"{\"mcpServers\": ", 400}, {"null", 400}, {"{\"a\":\"\xfe\"}", 500}};
  for (const auto& c : cases) {
    put(code_file, c.text);
    auto r = srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session);
    EXPECT_EQ(r.status, c.status) << c.text;
    if (c.status == 400) {
      EXPECT_EQ(r.json()["error"],
                code_file.string() + " isn't valid JSON - fix or remove it first, Drelva won't overwrite it");
    }
    // Compared as raw text, so even a rewrite with the same meaning would fail.
    EXPECT_EQ(get(code_file), c.text);
    EXPECT_FALSE(fs::exists(code_file.string() + ".drelva-backup"));
    // Removal has to refuse the same files with the same status, and leave them as they are too.
    EXPECT_EQ(srv.del("/api/mcp/clients/claude_code", session).status, c.status);
    EXPECT_EQ(get(code_file), c.text);
  }
  // Checked after all four refusals: a set-up that can't write its file must not leave a token
  // behind.
  EXPECT_EQ(tokens_named("Claude Code (set up by Drelva)"), 0);

  // a non-object mcpServers is replaced by one holding only the entry
  put(code_file, R"({"mcpServers":"nope","k":1})");
  ASSERT_EQ(srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session).status, 200);
  ojson file = ojson::parse(get(code_file));
  // A size of 1 shows that nothing of the old string value was carried over.
  EXPECT_EQ(file["mcpServers"].size(), 1u);
  EXPECT_TRUE(file["mcpServers"].contains("drelva"));
  EXPECT_EQ(file["k"], 1);
}

TEST_F(McpClients, Removal) {
  // no entry: the file stays untouched, the set-up token goes anyway
  put(code_file, R"({"mcpServers":{"other":{}}})");
  {
    // The block lets go of the connection before the server handles the request below.
    auto conn = srv.pool().get();
    // Put in by hand, as a token whose file entry has already disappeared. Removal has to find it
    // by its name, since the file offers no trace of it.
    ASSERT_TRUE(db::exec(conn->db(),
                         "INSERT INTO mcp_tokens (id, user_id, kind, name, token_hash, created_at) "
                         "VALUES ('t1', $1, 'personal', 'Claude Code (set up by Drelva)', 'h', '2026-01-01T00:00:00+00:00')",
                         srv.user_id("guest")));
  }
  auto r = srv.del("/api/mcp/clients/claude_code", session);
  ASSERT_EQ(r.status, 200);
  // Null because nothing was written, so there was nothing to back up.
  EXPECT_TRUE(r.json()["backup_path"].is_null());
  EXPECT_EQ(get(code_file), R"({"mcpServers":{"other":{}}})");
  EXPECT_EQ(tokens_named("Claude Code (set up by Drelva)"), 0);

  ASSERT_EQ(srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session).status, 200);
  // Same user but a different name, so removal by user alone would delete it and fail the ping at
  // the end.
  std::string keep = srv.post_json("/api/mcp/tokens", ojson{{"name", "mine"}}, session).json()["token"];
  r = srv.del("/api/mcp/clients/claude_code", session);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["backup_path"], code_file.string() + ".drelva-backup");
  // The neighbour survives and the file comes back in the two-space layout, not in the single line
  // it started with.
  EXPECT_EQ(get(code_file), "{\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}\n");
  EXPECT_EQ(tokens_named("Claude Code (set up by Drelva)"), 0);
  EXPECT_EQ(ping(keep), 200);  // other tokens stay
  EXPECT_EQ(status_of("claude_code")["configured"], false);
}

TEST_F(McpClients, NoHomeFolder) {
  ::unsetenv("HOME");
  // All three requests are made while the list is built, before the first check runs, and with
  // neither variable set.
  for (auto r : {srv.get("/api/mcp/clients", session),
                 srv.post_json("/api/mcp/clients/claude_code", ojson::object(), session),
                 srv.del("/api/mcp/clients/claude_app", session)}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"couldn't find the home folder"})");
  }
  ::setenv("USERPROFILE", home.path().c_str(), 1);
  // USERPROFILE serves when HOME is missing. The fixture's destructor puts both variables back.
  EXPECT_EQ(srv.get("/api/mcp/clients", session).status, 200);
}

}  // namespace
}  // namespace drelva::mcp
