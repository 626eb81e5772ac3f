#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace drelva::db {

// One migration file as embedded at build time.
struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  std::string_view sha384_hex;  // checksum of `sql`, lower-case hex
};

const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace drelva::db
