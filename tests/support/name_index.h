#pragma once
#include <exception>
#include <filesystem>

#include <SQLiteCpp/Database.h>

namespace drelva::test {

// Whether the name index of `file` is there, passes FTS5's own check and holds one row per name:
// a rebuild fills it in steps, and is done only then.
inline bool name_index_whole(const std::filesystem::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')");
    return db.execAndGet("SELECT (SELECT count(*) FROM name_trigrams_content) = (SELECT count(*) FROM pages) + "
                         "(SELECT count(*) FROM widgets) + (SELECT count(*) FROM tags)")
               .getInt() == 1;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace drelva::test
