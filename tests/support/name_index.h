#pragma once
#include <exception>
#include <filesystem>

#include <SQLiteCpp/Database.h>

namespace drelva::test {

// Whether the name index of `file` is there and passes FTS5's own check.
inline bool name_index_whole(const std::filesystem::path& file) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO name_trigrams (name_trigrams) VALUES ('integrity-check')");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace drelva::test
