/*
 * Checks how the sync settings are read, first as TOML text through parse_sync_toml, then as a
 * file on disk through load_sync_config, which yields settings without a cloud address where the
 * parser would report an error.
 */
#include <gtest/gtest.h>

#include "support/process.h"
#include "sync/sync_config.h"

using namespace drelva;

TEST(SyncConfig, CloudBaseUrlRules) {
  struct Case {
    const char* toml;
    bool parses;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"cloud_base_url = \"\"\n", true, std::nullopt},
      {"cloud_base_url = \"   \"\n", true, std::nullopt},
      {"cloud_base_url = \"https://c.example///\"\n", true, "https://c.example"},
      {"cloud_base_url = \" https://c.example \"\n", true, " https://c.example "},
      {"cloud_base_url = \"///\"\n", true, std::nullopt},
      {"other = 1\ncloud_base_url = \"http://x\"\n", true, "http://x"},
      {"", true, std::nullopt},
      {"cloud_base_url = 5\n", false, std::nullopt},
      {"cloud_base_url = \"a\"\ncloud_base_url = \"b\"\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string err;
    auto cfg = parse_sync_toml(c.toml, &err);
    EXPECT_EQ(cfg.has_value(), c.parses) << c.toml;
    // The url of a failing row is never compared; such a row must give an error text instead.
    if (cfg) {
      EXPECT_EQ(cfg->cloud_base_url, c.url) << c.toml;
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(SyncConfig, DefaultFileWrittenOnceAndBadFileTurnsSyncOff) {
  test::TempDir dir;
  // Nothing has made "cfg" yet, so this load has to create the folder as well as the file.
  auto cfg = load_sync_config(dir.path() / "cfg");
  EXPECT_FALSE(cfg.cloud_base_url.has_value());
  auto text = test::read_text(dir.path() / "cfg" / "sync.toml");
  EXPECT_EQ(text, kDefaultSyncToml);
  int comments = 0;
  // Counts comment lines by the newline before each "#"; a "#" opening the text has none, so the
  // next line adds it.
  for (size_t p = 0; (p = text.find("\n#", p)) != std::string::npos; ++p) ++comments;
  EXPECT_EQ(comments + (text[0] == '#' ? 1 : 0), 8);
  EXPECT_TRUE(text.ends_with("\ncloud_base_url = \"\"\n"));

  test::write_text(dir.path() / "cfg" / "sync.toml", "cloud_base_url = \"http://h/\"\n");
  EXPECT_EQ(load_sync_config(dir.path() / "cfg").cloud_base_url, "http://h");
  test::write_text(dir.path() / "cfg" / "sync.toml", "cloud_base_url = [\n");
  EXPECT_FALSE(load_sync_config(dir.path() / "cfg").cloud_base_url.has_value());
  EXPECT_EQ(test::read_text(dir.path() / "cfg" / "sync.toml"), "cloud_base_url = [\n");  // never rewritten
}
