#pragma once
// A fresh folder under the system temporary folder, removed with its contents at the end.
#include <filesystem>
#include <string>
#include <system_error>

#include "util/ids.h"

namespace drelva::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "drelva-test-")
      : path_(std::filesystem::temp_directory_path() / (prefix + new_uuid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace drelva::test
