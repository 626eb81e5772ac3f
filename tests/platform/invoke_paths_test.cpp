// What the paths of `drelva invoke --arg-file` and `--out` mean, through the real executable:
// the caller's descriptors and shell redirections, Drelva's own folders, names as they are, and
// the options `invoke` reads before the call. After each, the workspace still opens.
#include <gtest/gtest.h>

#include <map>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/process.h"
#include "support/running_app.h"
#include "support/tool_skip.h"
#include "support/unix_client.h"
#include "util/fs.h"
#include "util/ids.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkspaceFile =
    R"({"format": "drelva-workspace", "version": 1, "name": "Kept", "folders": [{"name": "Shelf", "pages": [
      {"name": "Page", "widgets": [{"name": "Note", "widget_type": "text", "text": {"content": "still here"}}]}]}]})";
constexpr const char* kExportStart = "{\n  \"format\": \"drelva-workspace\"";

// `script` run by /bin/sh in the home folder, with "$0" the executable and "$1".. `words`, in the
// application's environment with `changed` on top.
test::InvokeOutcome shell(const test::RunningApp& app, const std::string& script,
                          const std::vector<std::string>& words = {},
                          const std::map<std::string, std::string>& changed = {}) {
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$HOME\" && " + script, DRELVA_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  auto env = app.env();
  for (const auto& [name, value] : changed) env[name] = value;
  test::ChildProcess child(argv, env, app.home.path());
  auto status = child.wait(std::chrono::seconds(120));
  test::InvokeOutcome outcome;
  if (status && WIFEXITED(*status)) outcome.status = WEXITSTATUS(*status);
  outcome.out = child.stdout_text();
  outcome.err = child.stderr_text();
  return outcome;
}

// `drelva invoke WORDS...` run from the home folder, so relative paths are the caller's.
test::InvokeOutcome invoke_here(const test::RunningApp& app, const std::vector<std::string>& words,
                                const std::map<std::string, std::string>& changed = {}) {
  return shell(app, "exec \"$0\" invoke \"$@\"", words, changed);
}

// The application started with the one workspace "Kept" imported and active.
struct KeptApp : test::RunningApp {
  void start_with_workspace() {
    start();
    fs::path file = home.path() / "kept.json";
    test::write_text(file, kWorkspaceFile);
    auto imported = invoke({"import_workspace", "--arg-file", "text=" + file.string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    fs::remove(file);
  }
  fs::path file(const std::string& name) const { return home.path() / name; }

  // Every database still is one, and the workspace still opens with its page.
  void expect_intact() {
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (entry.path().filename() != "data.db") continue;
      EXPECT_TRUE(test::read_text(entry.path()).starts_with(std::string("SQLite format 3\0", 16))) << entry.path();
    }
    auto exported = invoke({"export_workspace"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(ojson::parse(exported.out).get<std::string>().find("still here"), std::string::npos);
    // Nothing went to the application's own output.
    EXPECT_EQ(process->stderr_text().find("drelva-workspace"), std::string::npos);
    EXPECT_EQ(process->stdout_text().find("drelva-workspace"), std::string::npos);
  }
};

constexpr uid_t kNobody = 65534;

// One raw line sent by a process of user `uid`, and everything it got back; "(refused)" when it
// could not connect. A child that changes user runs only system calls.
std::string raw_call_as(uid_t uid, const fs::path& socket_path, const std::string& line) {
  if (uid == ::geteuid()) return test::raw_call(socket_path, line);
  int got[2];
  if (::pipe(got) != 0) return "(no pipe)";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(got[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(3);
    test::UnixClient client(socket_path);
    if (!client.connected()) _exit(2);
    client.send(line);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0;)
      if (::write(got[1], buffer, static_cast<std::size_t>(n)) != n) _exit(4);
    _exit(0);
  }
  ::close(got[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(got[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(got[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reply : "(refused)";
}

}  // namespace

TEST(InvokePaths, TheCallersDescriptorsAreWrittenAndReadByInvoke) {
  KeptApp app;
  app.start_with_workspace();

  // Under /dev, so written by invoke itself; a name of this run's own.
  const std::string shared_memory = fmt::format("/dev/shm/drelva-invoke-{}.json", ::getpid());
  struct Case {
    std::string script;
    fs::path file;  // what the export went to, from the home folder
  } saved[] = {
      {"exec \"$0\" invoke export_workspace --out /dev/fd/3 3>mine.json", "mine.json"},
      {"exec \"$0\" invoke export_workspace --out /dev/stdout > backup.json", "backup.json"},
      {"exec \"$0\" invoke export_workspace --out /proc/self/fd/4 4>proc.json", "proc.json"},
      {"\"$0\" invoke export_workspace --out /dev/stdout | cat > piped.json", "piped.json"},
      {"exec \"$0\" invoke export_workspace --out " + shared_memory, shared_memory},
  };
  for (const auto& c : saved) {
    auto o = shell(app, c.script);
    EXPECT_EQ(o.status, 0) << c.script << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.script;
    auto text = test::read_text(app.home.path() / c.file);
    EXPECT_TRUE(text.starts_with(kExportStart)) << c.script << ": " << text.substr(0, 80);
    EXPECT_NE(text.find("still here"), std::string::npos) << c.script;
  }
  fs::remove(shared_memory);
  // /dev/null takes the result and drops it.
  auto dropped = shell(app, "exec \"$0\" invoke export_workspace --out /dev/null");
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(dropped.out + dropped.err, "");

  struct Read {
    const char* script;
  } picked[] = {
      {"exec \"$0\" invoke import_workspace --arg-file text=/dev/stdin < backup.json"},
      {"exec \"$0\" invoke import_workspace --arg-file text=/dev/fd/3 3<backup.json"},
      {"exec \"$0\" invoke import_workspace --arg-file text=/proc/self/fd/5 5<backup.json"},
  };
  int copies = 1;
  for (const auto& c : picked) {
    auto o = shell(app, c.script);
    ASSERT_EQ(o.status, 0) << c.script << ": " << o.err;
    EXPECT_EQ(ojson::parse(o.out)["workspaces"].back()["name"], fmt::format("Kept ({})", ++copies)) << c.script;
  }

  // A million small values: refused by invoke by the application's own bound, never sent.
  std::string many = "{\"values\": [0";
  for (int i = 1; i < 1'000'000; ++i) many += ",0";
  test::write_text(app.file("many.json"), many + "]}");
  struct Refused {
    const char* script;
    std::string err;
  } refused[] = {
      {"exec \"$0\" invoke export_workspace --out /dev/fd/7 7>&-",
       "Couldn't write /dev/fd/7: descriptor 7 isn't open here (redirect it, for example 7>FILE)\n"},
      {"exec \"$0\" invoke import_workspace --arg-file text=/dev/fd/6 6>&-",
       "Couldn't read /dev/fd/6: descriptor 6 isn't open here (redirect it, for example 6<FILE)\n"},
      {"exec \"$0\" invoke export_workspace --out /dev/fd/3 3<backup.json",
       "Couldn't write /dev/fd/3: descriptor 3 is open only for reading\n"},
      {"exec \"$0\" invoke import_workspace - --arg-file text=/dev/stdin < backup.json",
       "ARGS (\"-\") and --arg-file text both read standard input.\n"},
      {"exec \"$0\" invoke list_workspaces - < many.json",
       "ARGS has too many values: reading it would take more than 4 times its size in memory.\n"},
      {"exec \"$0\" invoke import_workspace --arg-file text=/dev/zero",
       "Couldn't read /dev/zero: it never ends, or is larger than the 256 MiB invoke carries (a regular file named "
       "by its path has no such limit)\n"},
  };
  for (const auto& c : refused) {
    auto o = shell(app, c.script);
    EXPECT_EQ(o.status, 2) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
  app.expect_intact();
  // And after a restart.
  app.stop();
  app.start();
  app.expect_intact();
}

TEST(InvokePaths, DrelvasOwnFoldersAreRefusedBeforeTheCommandRuns) {
  KeptApp app;
  app.start_with_workspace();
  fs::path data_db = app.data() / "data.db";
  fs::path config = app.home.path() / "xdg-config" / "com.drelva.app";
  fs::create_directories(config);
  fs::create_symlink(data_db, app.file("link.json"));
  fs::create_directory_symlink(app.data(), app.file("data-link"));
  // A name that isn't UTF-8 is opened by invoke itself, after the same check.
  const std::string not_utf8 = "link\xff.json";
  fs::create_symlink(data_db, app.file(not_utf8));
  fs::create_directory_symlink(config, app.file("config-link"));
  test::write_text(config / "kept.json", kWorkspaceFile);
  // An invoke that takes another folder for the configuration leaves the refusal to the
  // application, whose message names the path as it was written all the same.
  const std::map<std::string, std::string> other_config = {
      {"XDG_CONFIG_HOME", (app.home.path() / "other-config").string()}};
  const std::string inside_data = ": it is inside Drelva's own data folder\n";
  const std::string inside_config = ": it is inside Drelva's own configuration folder\n";

  struct Case {
    std::vector<std::string> words;
    std::string err;
    std::map<std::string, std::string> changed = {};  // in invoke's environment
  } cases[] = {
      {{"export_workspace", "--out", data_db.string()}, "Couldn't write " + data_db.string() + inside_data},
      {{"export_workspace", "--out", app.file("link.json").string()},
       "Couldn't write " + app.file("link.json").string() + inside_data},
      {{"export_workspace", "--out", "data-link/data.db"}, "Couldn't write data-link/data.db" + inside_data},
      {{"export_workspace", "--out", "data-link/../com.drelva.app/new.json"},
       "Couldn't write data-link/../com.drelva.app/new.json" + inside_data},
      {{"export_workspace", "--out", (config / "saved.json").string()},
       "Couldn't write " + (config / "saved.json").string() + inside_config},
      {{"import_workspace", "--arg-file", "text=data-link/workspaces.json"},
       "Couldn't read data-link/workspaces.json" + inside_data},
      {{"export_workspace", "--out", not_utf8}, "Couldn't write " + not_utf8 + inside_data},
      {{"export_workspace", "--out", "config-link/saved.json"}, "Couldn't write config-link/saved.json" + inside_config,
       other_config},
      {{"import_workspace", "--arg-file", "text=config-link/kept.json"},
       "Couldn't read config-link/kept.json" + inside_config, other_config},
  };
  for (const auto& c : cases) {
    auto o = invoke_here(app, c.words, c.changed);
    EXPECT_EQ(o.status, 2) << c.words.back();
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(fs::exists(app.data() / "new.json"));
  EXPECT_FALSE(fs::exists(config / "saved.json"));

  // The application refuses the same for a client that sends such paths itself.
  auto saving = [&](const std::string& out) {
    ojson line = {{"command", "export_workspace"}, {"args", ojson::object()}, {"out", out}};
    return test::raw_call(app.socket(), dump_json(line) + "\n");
  };
  auto file_error = [](const std::string& text) { return dump_json(ojson{{"file_error", text}}) + "\n"; };
  const std::string system = ": it leads into /proc or /dev, where Drelva opens nothing for a command (invoke opens "
                             "those itself)";
  EXPECT_EQ(saving(data_db.string()), file_error("Couldn't write " + data_db.string() + inside_data.substr(0, inside_data.size() - 1)));
  EXPECT_EQ(saving(app.file("link.json").string()),
            file_error("Couldn't write " + app.file("link.json").string() + inside_data.substr(0, inside_data.size() - 1)));
  for (const std::string out : {"/dev/fd/3", "/dev/stdout", "/proc/self/fd/1", "/proc/self/cwd/saved.json"})
    EXPECT_EQ(saving(out), file_error("Couldn't write " + out + system)) << out;
  app.expect_intact();
}

// The application checks a line's "out" before the command runs, whoever sent the line: one inside
// its data folder or in a folder that takes no new names leaves the workspaces as they were, and
// a folder beside the data folder whose name only begins with its name is no part of it. Root
// writes into a read-only folder all the same, so under root the application and its clients run
// as nobody.
TEST(InvokePaths, TheApplicationChecksTheSavedFileBeforeTheCommandRuns) {
  test::TempDir home_dir;
  const fs::path home = home_dir.path();
  const fs::path data = home / "xdg-data" / "com.drelva.app";
  const fs::path beside = home / "xdg-data" / "com.drelva.app-backup";
  fs::create_directories(home / "locked");
  fs::create_directories(beside);
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kNobody : ::geteuid();
  std::vector<std::string> as_user;
  fs::path drelva = DRELVA_BIN;
  if (root) {
    auto setpriv = test::find_on_path("setpriv");
    ASSERT_TRUE(setpriv) << "the case needs setpriv (util-linux) to run the application as nobody";
    as_user = {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // The build folder may be out of nobody's reach (a checkout under /root).
    drelva = home / "drelva";
    std::error_code linked;
    fs::create_hard_link(DRELVA_BIN, drelva, linked);
    if (linked) fs::copy_file(DRELVA_BIN, drelva);
    for (const auto& entry : fs::recursive_directory_iterator(home))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod((home / "locked").c_str(), 0555), 0);
  const auto env = test::app_environment(home);
  auto words = as_user;
  words.push_back(drelva.string());
  test::ChildProcess app(words, env, home);
  const fs::path socket = platform::command_socket_path(data);
  auto call = [&](const std::string& command, const ojson& args, const std::string& out = "") {
    ojson line = {{"command", command}, {"args", args}};
    if (!out.empty()) line["out"] = out;
    return raw_call_as(user, socket, dump_json(line) + "\n");
  };
  auto workspaces = [&]() -> std::size_t {
    auto reply = ojson::parse(call("list_workspaces", ojson::object()), nullptr, false);
    if (!reply.is_object() || !reply.contains("ok")) return 0;
    return reply["ok"]["workspaces"].size();
  };
  ASSERT_TRUE(test::eventually([&] { return workspaces() == 1; }, std::chrono::seconds(60))) << app.stderr_text();

  struct Case {
    const char* what;
    fs::path out;
    std::string refused;  // empty: written
  } cases[] = {
      {"inside the data folder", data / "saved.json", "it is inside Drelva's own data folder"},
      {"in a read-only folder", home / "locked" / "saved.json", "Permission denied"},
      {"beside the data folder", beside / "saved.json", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = workspaces();
    auto reply = call("import_workspace", {{"text", kWorkspaceFile}}, c.out.string());
    if (c.refused.empty()) {
      EXPECT_TRUE(reply.starts_with("{\"written\":")) << c.what << ": " << reply;
      EXPECT_EQ(workspaces(), before + 1) << c.what;
      EXPECT_NE(test::read_text(c.out).find("Kept"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(reply, dump_json(ojson{{"file_error", "Couldn't write " + c.out.string() + ": " + c.refused}}) + "\n")
          << c.what;
      EXPECT_EQ(workspaces(), before) << c.what << ": the import ran";
      EXPECT_FALSE(fs::exists(c.out)) << c.what;
    }
  }

  // `invoke` refuses the read-only folder itself, naming the path as written.
  words = as_user;
  words.insert(words.end(), {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" invoke export_workspace --out locked/export.json",
                             drelva.string()});
  test::ChildProcess client(words, env, home);
  auto status = client.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(client.stderr_text(), "Couldn't write locked/export.json: Permission denied\n");
  EXPECT_FALSE(fs::exists(home / "locked" / "export.json"));

  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(std::chrono::seconds(60)));
}

TEST(InvokePaths, NamesAreTakenAsTheyAre) {
  KeptApp app;
  app.start_with_workspace();
  const std::vector<std::string> names = {"caf\xe9.json", std::string(250, 'n') + ".json"};
  for (const auto& name : names) {
    auto saved = invoke_here(app, {"export_workspace", "--out", name});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(test::read_text(app.file(name)).starts_with(kExportStart)) << name.size();
    // Read back by the same name.
    auto imported = invoke_here(app, {"import_workspace", "--arg-file", "text=" + name});
    EXPECT_EQ(imported.status, 0) << imported.err;
  }
  EXPECT_FALSE(fs::exists(app.file("caf\xEF\xBF\xBD.json")));
  // A result that is no text, written by `invoke` itself: the JSON as it is printed.
  auto printed = invoke_here(app, {"list_workspaces"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  auto listed = invoke_here(app, {"list_workspaces", "--out", "caf\xe9-list.json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(test::read_text(app.file("caf\xe9-list.json")) + "\n", printed.out);
  // Nothing but the files and what the home held before.
  for (const auto& entry : fs::directory_iterator(app.home.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // A read-only folder: TheApplicationChecksTheSavedFileBeforeTheCommandRuns.
  fs::create_symlink("loop-b", app.file("loop-a"));
  fs::create_symlink("loop-a", app.file("loop-b"));
  struct Case {
    std::string out, err;
  } cases[] = {
      {"missing/export.json", "Couldn't write missing/export.json: No such file or directory\n"},
      {"folder/", "Couldn't write folder/: it ends in \"/\", so it names a folder - --out takes a file name\n"},
      {std::string(256, 'n'), "Couldn't write " + std::string(256, 'n') + ": File name too long\n"},
      {"loop-a", "Couldn't write loop-a: Too many levels of symbolic links\n"},
  };
  for (const auto& c : cases) {
    auto o = invoke_here(app, {"export_workspace", "--out", c.out});
    EXPECT_EQ(o.status, 2) << c.out;
    EXPECT_EQ(o.err, c.err);
  }
  // The application names the file it was asked for, never its temporary.
  ojson line = {{"command", "list_workspaces"},
                {"args", ojson::object()},
                {"out", app.file("missing/export.json").string()}};
  EXPECT_EQ(test::raw_call(app.socket(), dump_json(line) + "\n"),
            dump_json(ojson{{"file_error",
                             "Couldn't write " + app.file("missing/export.json").string() + ": No such file or directory"}}) +
                "\n");
  app.expect_intact();
}

// A write that fails once its temporary holds part of the text (past the caller's file size
// limit) leaves neither the file nor the temporary, for names `invoke` writes itself.
TEST(InvokePaths, AWriteThatFailsLeavesNoTemporaryBehind) {
  auto prlimit = test::find_on_path("prlimit");
  if (!prlimit) SKIP_WITHOUT_TOOL("needs util-linux's prlimit");
  KeptApp app;
  app.start_with_workspace();
  const fs::path shm = "/dev/shm";
  const std::string shared = (shm / ("drelva-" + new_uuid().substr(0, 8) + ".json")).string();
  for (const std::string& name : {std::string("caf\xe9-cut.json"), shared}) {
    SCOPED_TRACE(name);
    // Ignored, the signal of the limit leaves the write to fail with "File too large".
    auto o = shell(app, R"(limit="$1"; shift; trap '' XFSZ; exec "$limit" --fsize=256:256 -- "$0" invoke "$@")",
                   {prlimit->string(), "export_workspace", "--out", name});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "Couldn't write " + name + ": File too large\n");
    EXPECT_FALSE(fs::exists(name.starts_with("/") ? fs::path(name) : app.file(name)));
    for (const fs::path& folder : {app.home.path(), shm})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(fs::path(name).filename().string())) << entry.path();
  }
  app.expect_intact();
}

TEST(InvokePaths, OptionsAreReadBeforeTheCall) {
  // No application runs: what is answered here never reaches one.
  test::TempDir home;
  auto env = test::app_environment(home.path());
  test::ChildProcess version({DRELVA_BIN, "--version"}, env, home.path());
  ASSERT_TRUE(version.wait(std::chrono::seconds(60)));
  const std::string version_line = version.stdout_text();
  ASSERT_EQ(version_line, std::string("drelva ") + DRELVA_VERSION + "\n");

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;  // prefixes
  } cases[] = {
      {{"--version"}, 0, version_line, ""},
      {{"list_workspaces", "{}", "--version"}, 0, version_line, ""},
      {{"--help"}, 0, "usage: drelva invoke COMMAND", ""},
      {{"list_workspaces", "-h"}, 0, "usage: drelva invoke COMMAND", ""},
      {{"--bogus", "--help"}, 0, "usage: drelva invoke COMMAND", ""},
      {{"list_workspaces", "--arg-flie", "text=x"},
       2,
       "",
       "drelva invoke: unknown option '--arg-flie' - see drelva invoke --help\n"},
      {{"list_workspaces", "{}", "--bogus"}, 2, "", "drelva invoke: unknown option '--bogus' - see drelva invoke --help\n"},
      {{"-x"}, 2, "", "drelva invoke: unknown option '-x' - see drelva invoke --help\n"},
      {{"import_workspace", "--arg-file", "text=a.json", "--arg-file", "text=b.json"},
       2,
       "",
       "--arg-file text is given twice - each argument takes one file.\n"},
      {{"export_workspace", "--out", "a.json", "--out", "b.json"}, 2, "", "--out is given twice - the result goes to one file.\n"},
      {{"export_workspace", "--out"}, 2, "", "--out needs a value\nusage: drelva invoke COMMAND"},
      {{"export_workspace", "--out", ""}, 2, "", "--out: the file name is empty.\n"},
      // A slip in the call is told in the command line's terms, before anything is sent.
      {{}, 2, "", "drelva invoke: no COMMAND given - see drelva invoke --help\n"},
      {{"--out", "a.json"}, 2, "", "drelva invoke: no COMMAND given - see drelva invoke --help\n"},
      {{"list_workspaces", "{}", "extra"},
       2,
       "",
       "drelva invoke: 'extra' after ARGS is one word too many (ARGS is one JSON object: quote it as one word) - "
       "see drelva invoke --help\n"},
      {{"import_workspace"}, 2, "", "import_workspace needs `text`: pass the export with --arg-file text=FILE\n"},
      {{"import_workspace", R"({"text": null})"},
       2,
       "",
       "import_workspace needs `text`: pass the export with --arg-file text=FILE\n"},
      {{"set_text_checking", R"({"spellcheck": true})"},
       2,
       "",
       "set_text_checking needs `autocorrect`: give it in ARGS, as in '{\"autocorrect\": true}'\n"},
      {{"open_html_document"},
       2,
       "",
       "open_html_document needs `html` and `title`: pass the HTML with --arg-file html=FILE, and give `title` in "
       "ARGS, as in '{\"title\": \"...\"}'\n"},
      {{"copy_page_to_workspace", R"({"pageId": "p"})"},
       2,
       "",
       "copy_page_to_workspace needs `workspaceId` and `folderId`: give them in ARGS, as in '{\"workspaceId\": "
       "\"...\", \"folderId\": \"...\"}'\n"},
      {{"create_workspace", R"({"name": 3})"}, 2, "", "create_workspace takes `name` as a text\n"},
      {{"import_workspace", "--arg-file", "txt=a.json"},
       2,
       "",
       "--arg-file txt: import_workspace has no argument `txt` (its arguments: `text`).\n"},
      {{"list_workspaces", "--arg-file", "text=a.json"},
       2,
       "",
       "--arg-file text: list_workspaces has no argument `text` (it takes none).\n"},
      {{"import_workspace", R"({"text": "{}"})", "--arg-file", "text=a.json"},
       2,
       "",
       "--arg-file text: `text` is in ARGS too - give it one way.\n"},
      // Also for a command this invoke doesn't know, which goes to the application unchecked.
      {{"newer_command", R"({"text": "{}"})", "--arg-file", "text=a.json"},
       2,
       "",
       "--arg-file text: `text` is in ARGS too - give it one way.\n"},
      {{"set_text_checking", R"({"autocorrect": true})", "--arg-file", "spellcheck=a.json"},
       2,
       "",
       "--arg-file spellcheck: set_text_checking takes `spellcheck` as true or false, which a file doesn't give - "
       "put it in ARGS.\n"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& word : c.words) words += " '" + word + "'";
    SCOPED_TRACE("invoke" + words);
    auto o = test::run_invoke(c.words, env, home.path());
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.out.starts_with(c.out)) << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    if (c.out.empty()) {
      EXPECT_EQ(o.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    }
  }
  // The help lists the commands.
  EXPECT_NE(test::run_invoke({"--help"}, env, home.path()).out.find("\n  export_workspace "), std::string::npos);
}

TEST(InvokePaths, AnExportReachesEachOutputWholeWhateverItsTextHolds) {
  test::RunningApp app;
  app.start();
  // What the reply escapes and what it carries as it is, in runs of changing length, so the
  // pieces it is sent and read in cut through escapes and UTF-8 sequences.
  const std::vector<std::string> kinds = {"\"", "\\", "\n", "\t", "\x01", "/", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "plain"};
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * 1024 * 1024; ++i)
    content += kinds[i % kinds.size()] + std::string(i % 7, 'a');
  ojson widget = {{"name", "Note"}, {"widget_type", "text"}, {"text", {{"content", content}}}};
  ojson page = {{"name", "Page"}, {"widgets", ojson::array({widget})}};
  ojson workspace = {{"format", "drelva-workspace"}, {"version", 1}, {"name", "Marks"},
                     {"folders", ojson::array({{{"name", "Shelf"}, {"pages", ojson::array({page})}}})}};
  test::write_text(app.home.path() / "marks.json", dump_json(workspace));
  auto imported = app.invoke({"import_workspace", "--arg-file", "text=" + (app.home.path() / "marks.json").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;

  // Each export has its own time.
  auto without_time = [](std::string text) {
    auto at = text.find("\"exported_at\"");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  // Written by the application itself.
  auto saved = app.invoke({"export_workspace", "--out", (app.home.path() / "saved.json").string()});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string reference = without_time(test::read_text(app.home.path() / "saved.json"));
  ASSERT_NE(reference.find(dump_json(ojson(content))), std::string::npos);

  // Printed: the JSON string as it was always printed.
  auto printed = app.invoke({"export_workspace"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  auto text = parse_ojson_strict(printed.out);
  ASSERT_TRUE(text && text->is_string()) << printed.out.substr(0, 200);
  EXPECT_TRUE(printed.out == dump_json(*text) + "\n");
  EXPECT_TRUE(without_time(text->get<std::string>()) == reference);

  // Written by invoke: at a descriptor, and through a temporary sibling for a name that isn't
  // UTF-8.
  for (const std::string name : {"piped.json", "caf\xe9.json"}) {
    SCOPED_TRACE(name);
    auto o = name == "piped.json" ? shell(app, "exec \"$0\" invoke export_workspace --out /dev/stdout > piped.json")
                                  : invoke_here(app, {"export_workspace", "--out", name});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(without_time(test::read_text(app.home.path() / name)) == reference);
  }
  for (const auto& entry : fs::directory_iterator(app.home.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // An output that takes nothing fails the call, printed or not.
  auto full = shell(app, "exec \"$0\" invoke export_workspace > /dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "Couldn't write standard output: No space left on device\n");
  full = shell(app, "exec \"$0\" invoke export_workspace --out /dev/stdout > /dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "Couldn't write /dev/stdout: No space left on device\n");
}

TEST(InvokePaths, AReplyCutShortFailsAndLeavesTheSavedFileAsItWas) {
  // A stand-in for the application that answers a text result and goes before its end.
  test::TempDir home;
  const fs::path data = home.path() / "xdg-data" / "com.drelva.app";
  fs::create_directories(data / "run");
  fs::permissions(data / "run", fs::perms::owner_all);
  UniqueFd listener(test::listen_unix(data / "run" / "commands.sock"));
  ASSERT_TRUE(listener);
  const std::string partial = "{\"ok\":\"" + std::string(1024 * 1024, 'x') + "\\u00";
  std::jthread stand_in([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      UniqueFd client(::accept(listener.get(), nullptr, nullptr));
      if (!client) return;
      char byte = 0;
      while (::recv(client.get(), &byte, 1, 0) == 1 && byte != '\n') {
      }
      (void)send_all(client.get(), partial);
    }
  });
  // Wakes the stand-in's accept before it is joined, however the test ends.
  struct Shut {
    int fd;
    ~Shut() { ::shutdown(fd, SHUT_RDWR); }
  } shut{listener.get()};

  const auto env = test::app_environment(home.path());
  test::write_text(home.path() / "caf\xe9.json", "as it was");
  const std::vector<std::vector<std::string>> calls = {
      {"export_workspace", "--out", "caf\xe9.json"},  // written by invoke through a temporary
      {"export_workspace"},                          // printed
  };
  for (const auto& words : calls) {
    SCOPED_TRACE(words.size());
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" invoke \"$@\"", DRELVA_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    test::ChildProcess child(argv, env, home.path());
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(child.stderr_text(), "Drelva's reply couldn't be read.\n");
  }
  EXPECT_EQ(test::read_text(home.path() / "caf\xe9.json"), "as it was");
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}
