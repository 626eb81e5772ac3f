// The configuration-file half of client set-up, on temporary folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mcp/clients.h"
#include "util/fs.h"
#include "util/ids.h"

namespace drelva::mcp {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test; the fresh id in its name keeps tests running side by side
// apart.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("drelva-clients-" + new_uuid());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    // Only the top folder gets its owner rights back, so a test that locks a nested folder has to
    // unlock it itself. The error codes are ignored because a throw from a destructor would end
    // the program.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// The stream is a temporary, closed at the end of its statement, so the mode is set on a finished
// file and is exact whatever the umask.
void put(const fs::path& p, std::string_view text, unsigned mode = 0600) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

std::string get(const fs::path& p) { return read_file(p).value(); }
// The mask drops the file type and leaves the permission bits: 0100600 for a regular file becomes
// 0600. stat follows links, so a link reports its target's mode.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ClientConfig, ReadTable) {
  TempDir d;
  auto f = d.path / "c.json";
  EXPECT_EQ(read_client_config(f).value(), ojson::object());  // missing
  put(f, " \n\t ");
  EXPECT_EQ(read_client_config(f).value(), ojson::object());  // blank
  // Valid JSON that isn't an object is refused with the same message as broken JSON, and so is an
  // object that names a member twice.
  for (auto bad : {"[]", "{\"a\":", "null", "\"x\"", "{\"a\":1,\"a\":2}"}) {
    put(f, bad);
    auto r = read_client_config(f);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AppError::bad_request(f.string() +
                                               " isn't valid JSON - fix or remove it first, Drelva won't overwrite it"));
  }
  // The byte 0xff can't occur in UTF-8. This counts as an internal error, unlike the bad requests
  // above.
  put(f, "{\"a\":\"\xff\"}");
  auto r = read_client_config(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
  // Root can read a file of mode 0000, so the refusal shows only for other users.
  if (::geteuid() != 0) {
    put(f, "{}", 0000);
    r = read_client_config(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Forbidden);
  }
}

TEST(ClientConfig, MergeKeepsEverythingElseInOrder) {
  // The entry sits between two others, so erasing and appending it would show as a change of
  // order.
  ojson c = ojson::parse(R"({"z":1,"mcpServers":{"b":{"x":1},"drelva":{"old":true},"a":{}},"y":[2]})");
  // The new value takes the place of the old one whole: `old` is gone, not merged with `new`.
  merge_mcp_server_entry(c, ojson::parse(R"({"new":1})"));
  EXPECT_EQ(c.dump(), R"({"z":1,"mcpServers":{"b":{"x":1},"drelva":{"new":1},"a":{}},"y":[2]})");
  // No value means removal; the neighbours stay in order.
  merge_mcp_server_entry(c, std::nullopt);
  EXPECT_EQ(c.dump(), R"({"z":1,"mcpServers":{"b":{"x":1},"a":{}},"y":[2]})");

  // An mcpServers that isn't an object is replaced by one, in the same position ahead of `k`.
  ojson s = ojson::parse(R"({"mcpServers":"nope","k":0})");
  merge_mcp_server_entry(s, ojson::parse(R"({"e":1})"));
  EXPECT_EQ(s.dump(), R"({"mcpServers":{"drelva":{"e":1}},"k":0})");
  ojson e = ojson::parse(R"({"k":0})");
  // Removing from a configuration without mcpServers still leaves an empty object there.
  merge_mcp_server_entry(e, std::nullopt);
  EXPECT_EQ(e.dump(), R"({"k":0,"mcpServers":{}})");
  EXPECT_EQ(server_entry(e), nullptr);
}

TEST(ClientConfig, WriteAtomicallyWithBackup) {
  TempDir d;
  // Neither folder exists yet, so the write has to create both.
  auto f = d.path / "deep" / "er" / "c.json";
  ojson c = ojson::parse(R"({"mcpServers":{"drelva":{"url":"u"}}})");
  auto b = write_config_atomically(f, c);
  ASSERT_TRUE(b);
  // Two layers: the write succeeded, and the optional inside is empty because there was no earlier
  // file to back up.
  EXPECT_FALSE(b->has_value());
  EXPECT_EQ(get(f), "{\n  \"mcpServers\": {\n    \"drelva\": {\n      \"url\": \"u\"\n    }\n  }\n}\n");
  EXPECT_EQ(mode_of(f), 0600u);

  // the old file is backed up; group and other bits never survive on a file that holds a token
  put(f, "{\"old\":1}", 0644);
  b = write_config_atomically(f, c);
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**b, fs::path(f.string() + ".drelva-backup"));
  EXPECT_EQ(get(**b), "{\"old\":1}");
  EXPECT_EQ(mode_of(**b), 0600u);
  EXPECT_EQ(mode_of(f), 0600u);
  put(f, "{}", 0400);
  ASSERT_TRUE(write_config_atomically(f, c));
  // Owner bits carry over as they were: 0644 became 0600 above, while 0400 stays 0400 and isn't
  // widened to 0600.
  EXPECT_EQ(mode_of(f), 0400u);
  EXPECT_FALSE(fs::exists(f.string() + ".drelva-tmp"));

  // Root may write into a folder whatever its mode, so the case is skipped there.
  if (::geteuid() != 0) {
    // a folder we can't write into: forbidden, file and backup as they were
    put(f, "{\"keep\":1}", 0600);
    ::chmod(f.parent_path().c_str(), 0500);
    auto r = write_config_atomically(f, c);
    ::chmod(f.parent_path().c_str(), 0700);
    // Asserted only after the folder is unlocked again, since leaving the test earlier would keep
    // TempDir from deleting its contents.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Forbidden);
    EXPECT_EQ(get(f), "{\"keep\":1}");
  }
}

TEST(ClientConfig, ASymlinkedConfigurationKeepsItsLink) {
  TempDir d;
  auto target = d.path / "dotfiles" / "claude.json";
  put(target, R"({"theme":"dark"})", 0640);
  auto link = d.path / "home" / ".claude.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink("../dotfiles/claude.json", link);  // relative, as dotfile managers make them

  auto config = read_client_config(link).value();
  ojson entry = ojson::object();
  entry["url"] = "http://127.0.0.1:4000/mcp";
  merge_mcp_server_entry(config, entry);
  auto backup = write_config_atomically(link, config).value();

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../dotfiles/claude.json");
  // Read through the target's own path, which shows that the new content landed there and not in a
  // file put in place of the link.
  auto written = read_client_config(target).value();
  EXPECT_EQ(written["theme"], "dark");
  EXPECT_EQ(written["mcpServers"]["drelva"]["url"], "http://127.0.0.1:4000/mcp");
  EXPECT_EQ(mode_of(target), 0600u);  // owner bits kept, group bits never while it holds a token
  ASSERT_TRUE(backup.has_value());
  // A backup that was itself a link to the target would now show the new content instead of the
  // old.
  EXPECT_FALSE(fs::is_symlink(*backup));
  EXPECT_EQ(get(*backup), R"({"theme":"dark"})");
  // No temporary is left beside either.
  for (const auto& dir : {link.parent_path(), target.parent_path()})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().string().find("drelva-tmp"), std::string::npos) << e.path();
}

TEST(ClientConfig, EntriesAndPaths) {
  EXPECT_EQ(client_config_entry(ClientKind::ClaudeCode, "http://127.0.0.1:4000/mcp", "drl_x").dump(),
            R"({"type":"http","url":"http://127.0.0.1:4000/mcp","headers":{"Authorization":"Bearer drl_x"}})");
  ojson app = client_config_entry(ClientKind::ClaudeApp, "http://127.0.0.1:4000/mcp", "drl_x");
  // The token travels in the environment entry; the arguments carry just the subcommand and the
  // address.
  EXPECT_EQ(app["args"].dump(), R"(["mcp-bridge","http://127.0.0.1:4000/mcp"])");
  EXPECT_EQ(app["env"].dump(), R"({"DRELVA_AUTH":"Bearer drl_x"})");
  EXPECT_EQ(app.begin().key(), "command");
  EXPECT_EQ(client_token_name(ClientKind::ClaudeApp), "Claude app (set up by Drelva)");
  EXPECT_EQ(client_config_path(ClientKind::ClaudeCode, "/h"), fs::path("/h/.claude.json"));
  EXPECT_EQ(client_config_path(ClientKind::ClaudeApp, "/h"), fs::path("/h/.config/Claude/claude_desktop_config.json"));
  EXPECT_EQ(parse_client_id("claude_app").value(), ClientKind::ClaudeApp);
  // Ids are matched by exact case, and the error repeats the id as it was given.
  EXPECT_EQ(parse_client_id("Claude_app").error(), AppError::not_found("unknown client: Claude_app"));
}

}  // namespace
}  // namespace drelva::mcp
