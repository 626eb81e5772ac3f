/*
 * Checks how workspaces are named, mapped to folders and recorded in workspaces.json, and how that
 * record is rebuilt when it is damaged. The tests that touch the disk build a data folder in a
 * temporary directory, call the load, save, recover or clean-up function on it, then compare both
 * the returned registry and the files left behind. Start-up comes first in that chain: it reads or
 * repairs the registry, sets an unreadable file aside, and returns the registry that the import
 * clean-up then needs. Several tests are tables whose cases each get a fresh directory, so that
 * files from one case cannot influence the next.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/process.h"
#include "desktop/workspaces.h"
#include "util/ids.h"

using namespace drelva;
namespace fs = std::filesystem;

TEST(WorkspaceNames, Validation) {
  std::string sixty, sixty_one;
  // Each of these characters takes two bytes in UTF-8, so sixty of them make 120 bytes. Accepting
  // them shows that the limit counts characters, not bytes; the sixty-first is refused.
  for (int i = 0; i < 60; ++i) sixty += "\u00e9";
  sixty_one = sixty + "\u00e9";
  EXPECT_EQ(*validate_workspace_name("  Notes  "), "Notes");
  EXPECT_EQ(*validate_workspace_name(sixty), sixty);
  EXPECT_EQ(validate_workspace_name(sixty_one).error().message(), "Keep the name under 60 characters.");
  // U+3000 is the ideographic space. Trimming has to treat it as white space like the ASCII ones,
  // which leaves an empty name here.
  EXPECT_EQ(validate_workspace_name(" \u3000 ").error().message(), "Give the workspace a name.");

  std::vector<WorkspaceEntry> entries{{"default", "My workspace", "t", {}}, {"x", "Notes", "t", {}}};
  // The comparison ignores case, and the message quotes the name that was asked for, not the
  // stored "Notes".
  EXPECT_EQ(ensure_unique_workspace_name(entries, "NOTES", std::nullopt).error().message(),
            "There's already a workspace called \"NOTES\".");
  // Folding case does not strip accents: o and ö still make two different names.
  EXPECT_TRUE(ensure_unique_workspace_name(entries, "N\u00f6tes", std::nullopt).has_value());
  // The last argument is the id of the entry being renamed. It is left out of the comparison, so a
  // workspace can change the case of its own name.
  EXPECT_TRUE(ensure_unique_workspace_name(entries, "notes", std::string_view("x")).has_value());
}

TEST(WorkspaceDirs, OnlyDefaultOrUuidReachAPath) {
  fs::path data = "/data";
  // The default workspace lives in the data folder itself; the others get a folder under
  // "workspaces" named by their id.
  EXPECT_EQ(*workspace_dir(data, "default"), data);
  auto id = "0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11";
  EXPECT_EQ(*workspace_db_path(data, id), data / "workspaces" / id / "data.db");
  // An id becomes part of a path, so whatever is neither "default" in exactly that case nor a UUID
  // is refused before a path is built. Otherwise "../etc" would lead out of the data folder.
  for (const char* bad : {"Default", "../etc", "a/b", "", ".."})
    EXPECT_EQ(workspace_dir(data, bad).error().message(), "That workspace no longer exists.") << bad;
}

TEST(RegistryFile, FormatAndRoundTrip) {
  test::TempDir dir;
  Registry r{"default", {{"default", "My workspace", "2026-01-01T00:00:00+00:00", {}},
                         {"0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11", "Demo", "2026-01-02T00:00:00+00:00", "d1"}}};
  ASSERT_TRUE(save_registry(r, dir.path()).has_value());
  auto text = test::read_text(dir.path() / "workspaces.json");
  // The 24 characters cover the opening brace, the line break, the two-space indent and the whole
  // "active" pair, which pins both the layout and that "active" is written first.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"active\": \"default\",");
  // Equal positions would also result if the key were missing altogether; the "d1" check after
  // reading back rules that out.
  EXPECT_EQ(text.find("\"demo\""), text.rfind("\"demo\""));  // only the demo entry has it
  // The temporary file must be gone once a save has succeeded.
  EXPECT_FALSE(fs::exists(dir.path() / "workspaces.json.tmp"));
  auto back = registry_from_json_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->workspaces[1].demo, "d1");
  EXPECT_FALSE(back->workspaces[0].demo.has_value());
  // The entry has no "created_at", and one incomplete entry is enough to make the whole text fail
  // to read.
  EXPECT_FALSE(registry_from_json_text(R"({"active":"default","workspaces":[{"id":"default","name":"x"}]})"));
}

TEST(RegistryFile, StartupRepairs) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> ids;
    std::string active;
    // Whether the original is kept as workspaces.json.invalid. That happens for text that does not
    // parse, not for a missing file or for a readable registry that merely needed repair.
    bool kept_invalid;
  };
  // A missing default entry is put in front of the others while the active workspace stays as it
  // was; an active id that matches no entry falls back to "default".
  const Case cases[] = {
      {"missing", std::nullopt, {"default"}, "default", false},
      {"invalid", std::string("{not json"), {"default"}, "default", true},
      {"no default",
       std::string(R"({"active":"0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11","workspaces":[{"id":)"
                   R"("0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11","name":"A","created_at":"t","extra":1}]})"),
       {"default", "0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11"}, "0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11", false},
      {"unknown active",
       std::string(R"({"active":"zz","workspaces":[{"id":"default","name":"A","created_at":"t"}]})"),
       {"default"}, "default", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file) test::write_text(dir.path() / "workspaces.json", *c.file);
    Registry r = load_registry_at_startup(dir.path());
    std::vector<std::string> ids;
    for (auto& e : r.workspaces) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(r.active, c.active) << c.name;
    EXPECT_EQ(fs::exists(dir.path() / "workspaces.json.invalid"), c.kept_invalid) << c.name;
    // Reading the file again proves that the repair reached the disk and not just the returned
    // object. In the "missing" case it also proves that the file was created.
    auto saved = registry_from_json_text(test::read_text(dir.path() / "workspaces.json"));
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_EQ(saved->active, c.active);
    // Keys the registry does not know, such as "extra" in the third case, are not carried over
    // when the file is rewritten.
    EXPECT_EQ(test::read_text(dir.path() / "workspaces.json").find("extra"), std::string::npos);
  }
}

// Why a registry didn't read, as the start-up line says it after "it": where and what, in words
// of its own, never the JSON library's.
TEST(RegistryFile, WhyARegistryDidNotReadInPlainWords) {
  struct Case {
    std::string text;
    std::string problem;
  };
  // Lines and columns count from 1. In the first text "t" could begin "true", so the fault is the
  // "h" in column 4. Text cut short is reported one past its end: 34 characters give column 35. A
  // number out of range is reported where it starts, and workspace entries are also counted from
  // 1.
  const Case cases[] = {
      {"{ this is not JSON }", "is not JSON from line 1, column 4"},
      {"{\n  \"active\": \"default\",\n  oops", "is not JSON from line 3, column 3"},
      {"", "is empty"},
      {" \n", "is empty"},
      {R"({"active":"default","workspaces":[)", "is JSON cut short at line 1, column 35"},
      {R"({"active":"default","workspaces":[{"id":"defa)", "is JSON cut short at line 1, column 46"},
      {R"({"active":"default","active":"x","workspaces":[]})", "gives \"active\" twice in one object"},
      {std::string(200, '[') + std::string(200, ']'), "is nested deeper than 128 levels"},
      {R"({"active":"default","workspaces":[],"n":1e400})", "holds a number too large to read at line 1, column 41"},
      {"[]", "is JSON, but a list instead of an object"},
      {R"({"workspaces":[]})", "has no \"active\""},
      {R"({"active":7,"workspaces":[]})", "has \"active\" as a number, not as text"},
      {R"({"active":"default"})", "has no \"workspaces\" list"},
      {R"({"active":"default","workspaces":{}})", "has \"workspaces\" as an object, not as a list"},
      {R"({"active":"default","workspaces":[null]})", "has null as its workspace entry 1, not an object"},
      {R"({"active":"default","workspaces":[{"id":"default","name":"A","created_at":"t"},{"id":"x"}]})",
       "has no \"name\" in its workspace entry 2"},
      {R"({"active":"default","workspaces":[{"id":"default","name":"A","created_at":"t","demo":true}]})",
       "has \"demo\" as true or false, not as text in its workspace entry 1"},
  };
  for (const auto& c : cases) {
    // Shortened so that the text with 400 brackets does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 60));
    test::TempDir dir;
    test::write_text(dir.path() / "workspaces.json", c.text);
    RegistryStartup told;
    load_registry_at_startup(dir.path(), &told);
    // The recovery record is filled in when the file could not be used. This has to stop the test,
    // as the next line dereferences it.
    ASSERT_TRUE(told.recovery.has_value());
    EXPECT_EQ(told.recovery->problem, c.problem);
  }
}

TEST(RegistryFile, AllWorkspaceIds) {
  test::TempDir dir;
  EXPECT_EQ(all_workspace_ids(dir.path()), std::vector<std::string>{"default"});
  test::write_text(dir.path() / "workspaces.json",
                   R"({"active":"a","workspaces":[{"id":"a","name":"A","created_at":"t"},)"
                   R"({"id":"default","name":"D","created_at":"t"},{"id":"b","name":"B","created_at":"t"}]})");
  // The ids come back in file order, with "default" left where it stands, and ids that are not
  // UUIDs are listed too. A missing file or one of the wrong shape gives "default" alone.
  EXPECT_EQ(all_workspace_ids(dir.path()), (std::vector<std::string>{"a", "default", "b"}));
  test::write_text(dir.path() / "workspaces.json", "[]");
  EXPECT_EQ(all_workspace_ids(dir.path()), std::vector<std::string>{"default"});
}

TEST(RegistryFile, EachUnreadableRegistryIsKeptUnderItsOwnName) {
  test::TempDir dir;
  const std::string bad[] = {"{first broken", "{second broken", "[third"};
  // Each start replaces the broken file with a good one, so the next round has to spoil it again.
  // The earlier copies stay, which is why the later ones get the suffixes .2 and .3.
  for (const auto& text : bad) {
    test::write_text(dir.path() / "workspaces.json", text);
    auto reg = load_registry_at_startup(dir.path());
    EXPECT_EQ(reg.active, "default");
  }
  EXPECT_EQ(test::read_text(dir.path() / "workspaces.json.invalid"), bad[0]);
  EXPECT_EQ(test::read_text(dir.path() / "workspaces.json.invalid.2"), bad[1]);
  EXPECT_EQ(test::read_text(dir.path() / "workspaces.json.invalid.3"), bad[2]);
  // The repaired registry is private.
  auto mode = fs::status(dir.path() / "workspaces.json").permissions();
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(ImportLeftovers, OnlyUnnamedOnesThisProcessDoesNotClaimGo) {
  test::TempDir dir;
  fs::path root = dir.path() / "workspaces";
  const std::string registered = "0b9f5d2e-6d3c-4c1a-9a57-2b2f1f0e8c11";
  const std::string kept_aside = "1c0a6e3f-7e4d-4d2b-8b68-3c3a2a1f9d22";
  const std::string orphan = "2d1b7f4a-8f5e-4e3c-9c79-4d4b3b2a0e33";
  const std::string ahead = "3e2c8a5b-9a6f-4f4d-8d8a-5e5c4c3b1f44";
  const std::string running = new_uuid();
  // The claim marks this id as an import still in progress in this process. It has to outlive the
  // clean-up below, or the folder would count as a leftover.
  StagingClaim claim(running);
  Registry registry{"default", {{"default", "My workspace", "t", {}}, {registered, "Registered", "t", {}}}};
  // Only an unreadable registry copy still mentions this one.
  test::write_text(dir.path() / "workspaces.json.invalid.2", "{\"workspaces\": [{\"id\": \"" + kept_aside + "\"");

  using std::chrono::hours;
  struct Case {
    std::string name;
    bool marked;  // holds the pending marker
    hours age;    // how long ago it was last written (negative: ahead of the clock)
    bool stays;
  } cases[] = {
      {".importing-" + orphan, false, hours(1), false},
      {".importing-" + ahead, false, hours(-24), false},    // a clock set back, a copy from elsewhere
      {".importing-" + new_uuid(), false, hours(0), false},  // written just now, by another run
      {".importing-" + running, false, hours(0), true},      // an import of this process, still running
      {".importing-" + kept_aside, false, hours(1), true},
      {orphan, true, hours(1), false},                       // moved into place, registry never saved
      {ahead, true, hours(-24), false},
      {registered, true, hours(1), true},                    // registry saved, marker left
      {kept_aside, true, hours(1), true},
      {new_uuid(), false, hours(1), true},                   // not an import's: left alone
  };
  for (const auto& c : cases) {
    fs::create_directories(root / c.name);
    test::write_text(root / c.name / "data.db", "x");
    if (c.marked) test::write_text(root / c.name / kImportPendingMarker, "");
    // Set last, because creating files in a folder updates its modification time. A negative age
    // is subtracted too and so lands in the future. The table shows that age does not save an
    // unclaimed staging folder.
    fs::last_write_time(root / c.name, fs::file_time_type::clock::now() - c.age);
  }
  // The start notes what the kept copy names; the clean-up goes by that note.
  ASSERT_TRUE(save_registry(registry, dir.path()).has_value());
  // The registry built by hand is replaced by the loaded one, since only loading adds the ids
  // found in the kept copy. Without them the clean-up would delete the folders of kept_aside.
  registry = load_registry_at_startup(dir.path());
  remove_import_leftovers(dir.path(), registry);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), c.stays) << c.name;
  // For a registered workspace the import did finish, so the marker alone goes and the data stays.
  EXPECT_FALSE(fs::exists(root / registered / kImportPendingMarker));
  EXPECT_TRUE(fs::exists(root / registered / "data.db"));
}

TEST(RegistryRecovery, WhatStillReadsOfADamagedFileNamesTheFoldersFound) {
  const std::string a = "1a000000-0000-4000-8000-000000000001";
  const std::string b = "2b000000-0000-4000-8000-000000000002";
  const std::string c = "3c000000-0000-4000-8000-000000000003";
  const std::string no_database = "4d000000-0000-4000-8000-000000000004";
  test::TempDir dir;
  // An empty data.db is enough for a folder to count as a workspace. The next two folders must not
  // be found: one has no database, the other's name is not an id.
  for (const auto& id : {a, b, c}) test::write_text(dir.path() / "workspaces" / id / "data.db", "");
  fs::create_directories(dir.path() / "workspaces" / no_database);
  test::write_text(dir.path() / "workspaces" / "not-an-id" / "data.db", "");

  using Names = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string text;
    Names entries;
    std::string active;
  };
  // Doubled braces are literal ones for fmt. The extra text goes in just before the closing brace,
  // so it has to bring its own leading comma.
  auto entry = [](const std::string& id, const std::string& name, const std::string& extra = "") {
    return fmt::format(R"({{"id":"{}","name":"{}"{}}})", id, name, extra);
  };
  // Entries still readable come first, in file order, with a default entry put in front if none
  // was read. Folders that no entry mentions follow. Nameless ones share one numbered name, so
  // after b becomes "Recovered workspace", a becomes "Recovered workspace (2)".
  const Case cases[] = {
      {"not JSON at all", "\x01\x02 garbage",
       {{"default", "My workspace"}, {a, "Recovered workspace"}, {b, "Recovered workspace (2)"},
        {c, "Recovered workspace (3)"}},
       "default"},
      {"cut short",
       fmt::format(R"({{"active":"{}","workspaces":[{},{},{{"id":"{}","na)", b, entry("default", "Home"),
                   entry(c, "Gamma"), b),
       {{"default", "Home"}, {c, "Gamma"}, {b, "Recovered workspace"}, {a, "Recovered workspace (2)"}},
       b},
      // The spoilt entry keeps what it read before the fault; the next ones read again.
      {"spoilt in the middle",
       fmt::format(R"({{"active":"{}","workspaces":[{{"id":"{}","name":"Be\x01ta"}},{}]}})", c, b,
                   entry(c, "Gamma", R"(,"demo":"demo-1")")),
       {{"default", "My workspace"}, {b, "Recovered workspace"}, {c, "Gamma"}, {a, "Recovered workspace (2)"}},
       c},
      // Reads as JSON, not as a registry: names that clash, blank names, ids that are no id, an
      // active one without a folder.
      {"the wrong shape",
       fmt::format(R"({{"active":"{}","workspaces":[{},{},{},{},{}]}})", no_database, entry(a, "Alpha"),
                   entry(b, "ALPHA", R"(,"created_at":7)"), entry(c, "   "), entry("../x", "Evil"),
                   entry(no_database, "Delta")),
       {{"default", "My workspace"}, {a, "Alpha"}, {b, "ALPHA (2)"}, {c, "Recovered workspace"}},
       "default"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Registry reg = recover_registry(dir.path(), k.text);
    Names names;
    for (const auto& e : reg.workspaces) names.emplace_back(e.id, e.name);
    EXPECT_EQ(names, k.entries);
    EXPECT_EQ(reg.active, k.active);
    // The id c is recovered in all four cases, so it can carry the check that a demo id survives
    // where the text had one and is not made up elsewhere.
    const auto* demo = reg.find(c);
    ASSERT_NE(demo, nullptr);
    // The name is a plain character pointer; without the string_view, == would compare addresses
    // instead of text.
    EXPECT_EQ(demo->demo, std::string_view(k.name) == "spoilt in the middle" ? std::optional<std::string>("demo-1")
                                                                             : std::nullopt);
  }
}
