// A file whose name index (db/derived.h) is damaged where the open's checks do not look: FTS5's
// own check on the pool's thread finds it; writes through the statement helpers succeed without
// the index, which that thread builds again; damage to a table the index describes is still
// reported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "db/open.h"
#include "db/pool.h"
#include "db/query.h"
#include "support/name_index.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/ids.h"

namespace drelva::db {
namespace {

namespace fs = std::filesystem;

// A workspace file with one folder and 100 pages, each written on its own as a user makes them, so
// the index holds many segments. Filled on a connection outside any pool: nothing checks the index
// in the background before the test damages it.
struct Seeded {
  fs::path file;
  std::string folder, creator;
  std::vector<std::string> pages;
};

Seeded seed(const fs::path& dir) {
  Seeded s{dir / "data.db", new_uuid(), "", {}};
  {
    auto pool = open_workspace_db(s.file);  // the schema, the guest and the index
    EXPECT_TRUE(pool) << pool.error().message();
  }
  SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
  s.creator = db.execAndGet("SELECT id FROM users WHERE username = 'guest'").getString();
  EXPECT_TRUE(exec(db, "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, 'Coast', 'now', 'now')",
                   s.folder));
  for (int i = 0; i < 100; ++i) {
    s.pages.push_back(new_uuid());
    EXPECT_TRUE(exec(db,
                     "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
                     "VALUES ($1, $2, $3, $4, 'now', 'now')",
                     s.pages.back(), s.folder, fmt::format("Lighthouse {}", i), s.creator));
  }
  return s;
}

std::int64_t count(SQLite::Database& db, const std::string& sql) { return db.execAndGet(sql).getInt64(); }

// The index fails a write where it meets the block, at the end of the statement that wrote to it
// (with nothing written before it, or after others in its transaction): the newest segment's
// block zeroed fails it as damage where FTS5 merges that segment, the structure record's as a
// constraint failure at once. Each kind of write on its own copy of the seeded file, damaged
// each way: the first failure drops the index.
TEST(NameIndexWrites, EveryWriteSucceedsPastAZeroedBlockAndTheIndexIsBuiltAgain) {
  test::TempDir dir;
  auto s = seed(dir.path());
  const fs::path pristine = dir.path() / "pristine.db";
  fs::copy_file(s.file, pristine);
  using Write = std::function<Status(Conn&, int)>;
  const auto page_in_new_folder = [&](Conn& conn, int i) -> Status {
    auto tx = TRY(Tx::begin(conn));
    std::string folder = new_uuid(), page = new_uuid();
    TRY(exec(tx.db(), "INSERT INTO folders (id, name, created_at, updated_at) VALUES ($1, $2, 'now', 'now')", folder,
             fmt::format("Bay {}", i)));
    TRY(exec(tx.db(),
             "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
             "VALUES ($1, $2, $3, $4, 'now', 'now')",
             page, folder, fmt::format("Harbour {}", i), s.creator));
    TRY(exec(tx.db(),
             "INSERT INTO widgets (id, page_id, name, widget_type, created_at, updated_at) "
             "VALUES ($1, $2, $3, 'text', 'now', 'now')",
             new_uuid(), page, fmt::format("Quay {}", i)));
    return tx.commit();
  };
  const auto rename = [&](Conn& conn, int i) -> Status {
    auto n = TRY(exec(conn.db(), "UPDATE pages SET name = $1 WHERE id = $2", fmt::format("Foghorn {}", i),
                      s.pages[static_cast<size_t>(i)]));
    if (n != 1) return fail(AppError::internal("not renamed"));
    return {};
  };
  const auto tag_in_transaction = [&](Conn& conn, int i) -> Status {
    auto tx = TRY(Tx::begin(conn));
    TRY(exec(tx.db(), "INSERT INTO tags (id, name, created_at) VALUES ($1, $2, 'now')", new_uuid(),
             fmt::format("Beacon {}", i)));
    return tx.commit();
  };
  // What the transaction wrote before the index failed it is not the index's: the transaction
  // begun again has it written again, or the note would be lost with the commit answered.
  const auto note_then_tag = [&](Conn& conn, int i) -> Status {
    auto tx = TRY(Tx::begin(conn));
    TRY(exec(tx.db(),
             "INSERT INTO documents (id, title, content, owner_id, created_at, updated_at) "
             "VALUES ($1, $2, 'Tides', $3, 'now', 'now')",
             new_uuid(), fmt::format("Note {}", i), s.creator));
    TRY(exec(tx.db(), "INSERT INTO tags (id, name, created_at) VALUES ($1, $2, 'now')", new_uuid(),
             fmt::format("Buoy {}", i)));
    return tx.commit();
  };
  // More than a transaction keeps to run again (as a large import or copy writes), the names
  // after it: the index is met only once it can't be.
  const auto large_then_named = [&](Conn& conn, int i) -> Status {
    auto tx = TRY(Tx::begin(conn));
    TRY(exec(tx.db(),
             "INSERT INTO documents (id, title, content, owner_id, created_at, updated_at) "
             "VALUES ($1, 'Log', $2, $3, 'now', 'now')",
             new_uuid(), std::string(5 << 20, 'x'), s.creator));
    TRY(exec(tx.db(),
             "INSERT INTO pages (id, folder_id, name, creator_id, created_at, updated_at) "
             "VALUES ($1, $2, $3, $4, 'now', 'now')",
             new_uuid(), s.folder, fmt::format("Jetty {}", i), s.creator));
    return tx.commit();
  };
  // `stored`: the rows the writes made, each counted once.
  struct Case {
    const char* what;
    Write write;
    std::vector<const char*> stored;
  } cases[] = {{"a folder with a page in one transaction",
                page_in_new_folder,
                {"SELECT count(*) FROM folders WHERE name LIKE 'Bay %'",
                 "SELECT count(*) FROM pages WHERE name LIKE 'Harbour %'",
                 "SELECT count(*) FROM widgets WHERE name LIKE 'Quay %'"}},
               {"a rename on its own", rename, {"SELECT count(*) FROM pages WHERE name LIKE 'Foghorn %'"}},
               {"a tag made in a transaction of its own", tag_in_transaction,
                {"SELECT count(*) FROM tags WHERE name LIKE 'Beacon %'"}},
               {"a note, then a tag, in one transaction",
                note_then_tag,
                {"SELECT count(*) FROM documents WHERE title LIKE 'Note %'",
                 "SELECT count(*) FROM tags WHERE name LIKE 'Buoy %'"}},
               {"names after more writes than a transaction keeps", large_then_named,
                {"SELECT count(*) FROM pages WHERE name LIKE 'Jetty %'"}}};
  struct Damage {
    const char* what;
    const char* sql;
  } damages[] = {{"the newest segment's block zeroed",
                  "UPDATE name_trigrams_data SET block = zeroblob(length(block)) "
                  "WHERE id = (SELECT max(id) FROM name_trigrams_data)"},
                 {"the structure record zeroed",
                  "UPDATE name_trigrams_data SET block = zeroblob(length(block)) WHERE id = 10"}};
  for (const auto& damage : damages) {
    for (const auto& [what, write, stored] : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", damage.what, what));
      fs::copy_file(pristine, s.file, fs::copy_options::overwrite_existing);
      {
        SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
        db.exec(damage.sql);
      }
      auto pool = Pool::open(s.file);
      ASSERT_TRUE(pool) << pool.error().message();
      for (int i = 0; i < 30; ++i) {
        auto conn = (*pool)->get();
        ASSERT_TRUE(conn);
        auto written = write(*conn, i);
        ASSERT_TRUE(written) << i << ": " << written.error().message();
      }
      // Built again on the pool's thread: whole, and finding what LIKE finds.
      ASSERT_TRUE(test::eventually([&] { return test::name_index_whole(s.file); }, std::chrono::seconds(60)));
      SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
      for (const char* sql : stored) EXPECT_EQ(count(db, sql), 30) << sql;
      for (const char* text : {"harbour", "quay", "foghorn", "beacon", "buoy", "jetty", "lighthouse"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(count(db, fmt::format("SELECT count(*) FROM name_trigrams WHERE name_trigrams MATCH '\"{}\"'", text)),
                  count(db, fmt::format("SELECT (SELECT count(*) FROM pages WHERE name LIKE '%{0}%') + "
                                        "(SELECT count(*) FROM widgets WHERE name LIKE '%{0}%') + "
                                        "(SELECT count(*) FROM tags WHERE name LIKE '%{0}%')",
                                        text)));
      }
    }
  }
}

TEST(NameIndexWrites, DamageTheOpenDoesNotSampleIsMendedInTheBackground) {
  test::TempDir dir;
  auto s = seed(dir.path());
  {
    // The stored name of a page between the sampled ones changed: the count agrees, the index
    // still holds the old name's trigrams.
    SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE name_trigrams_content SET c0 = 'Junk' WHERE id = (SELECT rowid * 4 FROM pages WHERE name = "
            "'Lighthouse 1')");
  }
  auto pool = open_workspace_db(s.file);
  ASSERT_TRUE(pool) << pool.error().message();
  SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
  EXPECT_TRUE(test::eventually(
      [&] {
        try {
          return count(db, "SELECT count(*) FROM name_trigrams WHERE name = 'Lighthouse 1'") == 1 &&
                 (db.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')"), true);
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(60)));
}

TEST(NameIndexWrites, DamageToTheRowsTheIndexDescribesIsReportedAndTheIndexKept) {
  test::TempDir dir;
  auto s = seed(dir.path());
  std::int64_t root = 0, page_size = 0;
  {
    SQLite::Database db(s.file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode = DELETE");  // every page in the file itself
    root = count(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'pages'");
    page_size = count(db, "PRAGMA page_size");
  }
  {
    // The table's root page overwritten, as a disk may leave it.
    std::fstream f(s.file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<size_t>(page_size), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto pool = Pool::open(s.file);
  ASSERT_TRUE(pool) << pool.error().message();
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  auto renamed = exec(conn->db(), "UPDATE pages SET name = 'Foghorn' WHERE id = $1", s.pages[0]);
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().message().find("malformed"), std::string::npos) << renamed.error().message();
  EXPECT_EQ(count(conn->db(), "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'name\\_trigrams%' ESCAPE '\\'"),
            15);
}

}  // namespace
}  // namespace drelva::db
