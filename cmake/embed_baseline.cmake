# Generates the C++ text of the baseline script (src/db/baseline.h).
file(READ ${SRC} sql)
set(body "// generated: do not edit\n#include <string_view>\nnamespace drelva::db {\nstd::string_view embedded_baseline_text() {\n  return R\"drelva_sql(${sql})drelva_sql\";\n}\n}  // namespace drelva::db\n")
file(WRITE ${OUT}.tmp "${body}")
file(RENAME ${OUT}.tmp ${OUT})
