// An import killed at each of its steps (the real executable stops itself with SIGKILL at a
// named point, DRELVA_TEST_CRASH_AT), then a restart: no folder under workspaces/ that the
// registry does not name, no registry entry without its folder, and the import either fully
// there or not at all.
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>

#include "desktop/workspaces.h"
#include "support/process.h"
#include "support/running_app.h"
#include "support/stub_server.h"
#include "util/fs.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

Registry registry_of(const fs::path& data) {
  auto text = read_file(data / "workspaces.json");
  EXPECT_TRUE(text.has_value());
  auto registry = registry_from_json_text(text.value_or(""));
  EXPECT_TRUE(registry.has_value());
  return registry.value_or(Registry{});
}

const std::string kExport = R"({"format": "drelva-workspace", "version": 1, "name": "Crashed import", "folders": [)"
                            R"({"name": "Notes", "pages": [{"name": "First", "widgets": []}]}]})";

TEST(ImportCrash, ARestartLeavesNoOrphanWhereverTheImportWasKilled) {
  // The demo host: an opened demo is imported the same way.
  test::StubServer demos([](const test::StubRequest& request) {
    test::StubResponse response;
    if (request.target == "/index.json")
      response.body = R"({"demos": [{"id": "tour", "name": "Crashed import", "file": "tour.json"}]})";
    else if (request.target == "/tour.json")
      response.body = kExport;
    else
      response.status = 404;
    return response;
  });
  struct Case {
    const char* command;
    const char* point;
    bool imported;  // the registry was saved before the kill
  } cases[] = {
      {"import_workspace", "import-created", false},
      {"import_workspace", "import-filled", false},
      {"import_workspace", "import-renamed", false},
      {"import_workspace", "import-registered", true},
      {"open_demo", "import-filled", false},
      {"open_demo", "import-registered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.point);
    test::RunningApp app;
    app.extra["DRELVA_DEMOS_URL"] = demos.url("/index.json");
    app.extra["DRELVA_TEST_CRASH_AT"] = c.point;
    app.start();
    fs::path file = app.home.path() / "import.json";
    test::write_text(file, kExport);
    auto run = [&] {
      if (std::string_view(c.command) == "open_demo") return app.invoke({"open_demo", R"({"id": "tour"})"});
      return app.invoke({"import_workspace", "--arg-file", "text=" + file.string()});
    };
    auto killed = run();
    ASSERT_EQ(killed.status, 2) << killed.out << killed.err;
    auto status = app.process->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << app.process->stderr_text();
    app.process.reset();
    // The kill left something behind (else the point was never reached).
    fs::path root = app.data() / "workspaces";
    ASSERT_EQ(test::folders_in(root).size(), 1u);

    app.extra.erase("DRELVA_TEST_CRASH_AT");
    app.start();
    auto registry = registry_of(app.data());
    std::set<std::string> named;
    for (const auto& entry : registry.workspaces)
      if (entry.id != "default") named.insert(entry.id);
    EXPECT_EQ(test::folders_in(root), named);
    EXPECT_EQ(named.size(), c.imported ? 1u : 0u);
    for (const auto& id : named) EXPECT_FALSE(fs::exists(root / id / kImportPendingMarker));
    auto listed = app.invoke({"list_workspaces"});
    EXPECT_EQ(listed.out.find("Crashed import") != std::string::npos, c.imported) << listed.out;

    // The application goes on: a demo registered before the kill is opened again, not twice.
    auto again = run();
    EXPECT_EQ(again.status, 0) << again.err;
    bool reopened = c.imported && std::string_view(c.command) == "open_demo";
    EXPECT_EQ(test::folders_in(root).size(), named.size() + (reopened ? 0 : 1));
    // An import that went through is no longer pending at once, not only after the next start.
    for (const auto& name : test::folders_in(root)) EXPECT_FALSE(fs::exists(root / name / kImportPendingMarker)) << name;
  }
}

}  // namespace
