// The export file reader on arbitrary bytes: nothing may crash, and a file it accepts writes
// back to text that reads as the same file (an import of an export changes nothing).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/workspace_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)drelva::exchange::parse_free_json(input);
  auto file = drelva::exchange::parse_workspace_export(input);
  if (!file) return 0;
  const std::string written = drelva::exchange::serialize_workspace_file(*file);
  auto again = drelva::exchange::parse_workspace_export(written);
  if (!again || !(*again == *file)) __builtin_trap();
  if (drelva::exchange::serialize_workspace_file(*again) != written) __builtin_trap();
  return 0;
}
