// create_workspace killed at each of its steps (the real executable stops itself with SIGKILL
// at a named point, DRELVA_TEST_CRASH_AT), then a restart: no folder under workspaces/ that the
// registry does not name (an empty one included), no registry entry without its folder.
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>

#include "desktop/workspaces.h"
#include "support/process.h"
#include "support/running_app.h"
#include "util/fs.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

std::set<std::string> named_workspaces(const fs::path& data) {
  auto registry = registry_from_json_text(read_file(data / "workspaces.json").value_or(""));
  EXPECT_TRUE(registry.has_value());
  std::set<std::string> named;
  if (registry)
    for (const auto& entry : registry->workspaces)
      if (entry.id != "default") named.insert(entry.id);
  return named;
}

TEST(CreateCrash, ARestartLeavesNoFolderTheRegistryDoesNotName) {
  struct Case {
    const char* point;
    bool created;  // the registry was saved before the kill
  } cases[] = {{"create-staged", false}, {"create-renamed", false}, {"create-registered", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    test::RunningApp app;
    app.extra["DRELVA_TEST_CRASH_AT"] = c.point;
    app.start();
    auto killed = app.invoke({"create_workspace", R"({"name": "Crashed create"})"});
    ASSERT_EQ(killed.status, 2) << killed.out << killed.err;
    auto status = app.process->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << app.process->stderr_text();
    app.process.reset();
    const fs::path root = app.data() / "workspaces";
    ASSERT_EQ(test::folders_in(root).size(), 1u) << "the point was never reached";

    app.extra.erase("DRELVA_TEST_CRASH_AT");
    app.start();
    auto named = named_workspaces(app.data());
    EXPECT_EQ(test::folders_in(root), named);
    EXPECT_EQ(named.size(), c.created ? 1u : 0u);
    for (const auto& id : named) {
      EXPECT_FALSE(fs::exists(root / id / kImportPendingMarker));
      EXPECT_TRUE(fs::exists(root / id / "data.db"));
    }
    auto listed = app.invoke({"list_workspaces"});
    EXPECT_EQ(listed.out.find("Crashed create") != std::string::npos, c.created) << listed.out;

    // The application goes on, and a create that goes through leaves no marker behind.
    auto again = app.invoke({"create_workspace", R"({"name": "After the crash"})"});
    ASSERT_EQ(again.status, 0) << again.err;
    auto after = named_workspaces(app.data());
    EXPECT_EQ(test::folders_in(root), after);
    EXPECT_EQ(after.size(), named.size() + 1);
    for (const auto& id : after) EXPECT_FALSE(fs::exists(root / id / kImportPendingMarker)) << id;
  }
}

}  // namespace
