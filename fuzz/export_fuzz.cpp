// The export file reader on arbitrary bytes: nothing may crash, and a file it accepts writes
// back to text that reads as the same file (an import of an export changes nothing).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/free_json.h"
#include "exchange/workspace_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string rewritten;
  (void)drelva::exchange::rewrite_free_json(rewritten, input, 0, drelva::exchange::kMaxExportDepth);
  auto file = drelva::exchange::parse_workspace_export(input);
  if (!file) return 0;
  auto written = drelva::exchange::serialize_workspace_file(*file);
  // A file the reader took may still be too deep to write; that is an error, not a fault.
  if (!written) return 0;
  auto again = drelva::exchange::parse_workspace_export(*written);
  if (!again || !(*again == *file)) __builtin_trap();
  auto rewritten_again = drelva::exchange::serialize_workspace_file(*again);
  if (!rewritten_again || *rewritten_again != *written) __builtin_trap();
  return 0;
}
