// Files a call names by path, in process against a channel with a lowered line cap: the
// application reads picked files and writes saved ones itself, beside the line's cap, and only
// regular files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "platform/command_channel.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "util/json.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLineCap = 4096;

// A channel whose commands are "length" (the size of `text`), "echo" (`text` itself), "members"
// (an object, to show member order) and "fail"; it counts the commands it ran.
struct Channel {
  test::TempDir data;
  test::TempDir files;
  std::atomic<int> runs{0};
  std::unique_ptr<platform::CommandChannel> channel;

  Channel() {
    platform::ChannelLimits limits;
    limits.max_line = kLineCap;
    channel = platform::CommandChannel::open(
        data.path(),
        [this](const std::string& name, const json& args) -> platform::CommandReply {
          ++runs;
          std::string text = args.value("text", std::string());
          if (name == "length") return ojson(text.size());
          if (name == "echo") return ojson(text);
          if (name == "members") return ojson::parse(R"({"b":1,"a":2})");
          return std::unexpected("it failed");
        },
        limits);
  }
  fs::path path(const std::string& name) const { return files.path() / name; }
  std::string call(const ojson& line) const {
    return test::raw_call(platform::command_socket_path(data.path()), dump_json(line) + "\n");
  }
  std::string call(const std::string& command, ojson extra) const {
    ojson line = ojson::object();
    line["command"] = command;
    line["args"] = ojson::object();
    for (auto& [key, value] : extra.items()) line[key] = value;
    return call(line);
  }
  std::string picking(const std::string& command, const fs::path& file) const {
    return call(command, {{"arg_files", {{"text", file.string()}}}});
  }
  std::string saving(const std::string& command, const fs::path& file, ojson args = ojson::object()) const {
    ojson line = ojson::object();
    line["command"] = command;
    line["args"] = std::move(args);
    line["out"] = file.string();
    return call(line);
  }
};

std::string file_error(const std::string& text) { return dump_json(ojson{{"file_error", text}}) + "\n"; }

mode_t type_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A character device like /dev/null, made where nothing else uses it; false without the right.
bool make_device(const fs::path& path) { return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }

}  // namespace

TEST(CommandFiles, APickedFilePassesWhateverTheLineCap) {
  Channel channel;
  ASSERT_TRUE(channel.channel);
  const std::string text = std::string(64 * kLineCap, 'a') + "\xff";
  test::write_text(channel.path("big.json"), text);
  // Invalid UTF-8 reads as U+FFFD (three bytes) as the web interface reads a picked file.
  EXPECT_EQ(channel.picking("length", channel.path("big.json")), dump_json(ojson{{"ok", text.size() + 2}}) + "\n");
  // The same text in the line is refused by the cap.
  EXPECT_EQ(channel.call("length", {{"args", {{"text", text}}}}),
            R"({"error":"The command line is longer than 4096 bytes."})"
            "\n");
  // A picked file takes the place of an argument of the same name.
  EXPECT_EQ(channel.call("length", {{"args", {{"text", "abc"}}}, {"arg_files", {{"text", channel.path("big.json")}}}}),
            dump_json(ojson{{"ok", text.size() + 2}}) + "\n");
}

TEST(CommandFiles, TheResultIsWrittenToTheFileTheCallNames) {
  Channel channel;
  ASSERT_TRUE(channel.channel);
  // A text result as it is, mode 0600; the reply says how many bytes.
  fs::path saved = channel.path("saved.json");
  EXPECT_EQ(channel.saving("echo", saved, {{"text", "line one\n\"two\"\n"}}), "{\"written\":15}\n");
  EXPECT_EQ(test::read_text(saved), "line one\n\"two\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another result as compact JSON in its own member order, replacing the file.
  EXPECT_EQ(channel.saving("members", saved), "{\"written\":13}\n");
  EXPECT_EQ(test::read_text(saved), R"({"b":1,"a":2})");

  // Through a link to a regular file the file is replaced and the link stays.
  fs::path target = channel.path("target.json");
  fs::path link = channel.path("link.json");
  test::write_text(target, "old");
  fs::create_symlink(target, link);
  EXPECT_EQ(channel.saving("echo", link, {{"text", "new"}}), "{\"written\":3}\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_text(target), "new");

  // A failed command writes nothing.
  EXPECT_EQ(channel.saving("fail", channel.path("never.json")), "{\"error\":\"it failed\"}\n");
  EXPECT_FALSE(fs::exists(channel.path("never.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(channel.files.path()), fs::directory_iterator()), 3);
}

TEST(CommandFiles, OnlyRegularFilesAreReadOrReplaced) {
  Channel channel;
  ASSERT_TRUE(channel.channel);
  fs::path fifo = channel.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path folder = channel.path("folder");
  fs::create_directory(folder);
  fs::path fifo_link = channel.path("fifo-link");
  fs::create_symlink(fifo, fifo_link);
  fs::path dangling = channel.path("dangling");
  fs::create_symlink(channel.path("nothing"), dangling);
  fs::path device = channel.path("device");
  bool have_device = make_device(device);

  struct Case {
    const char* what;
    fs::path path;
    std::string read_error, write_error;
  } cases[] = {
      {"a FIFO", fifo, "not a regular file", "it isn't a regular file, and --out writes only regular files"},
      {"a folder", folder, "not a regular file", "it isn't a regular file, and --out writes only regular files"},
      {"a link to a FIFO", fifo_link, "not a regular file",
       "it isn't a regular file, and --out writes only regular files"},
      {"a link to nothing", dangling, "No such file or directory", "No such file or directory"},
      {"a missing file", channel.path("missing"), "No such file or directory", ""},
      {"a device node", device, "not a regular file", "it isn't a regular file, and --out writes only regular files"},
  };
  for (const auto& c : cases) {
    if (c.path == device && !have_device) continue;
    mode_t type = type_of(c.path);
    // A FIFO without a writer would hold a blocking open: the reply comes at once.
    EXPECT_EQ(channel.picking("length", c.path), file_error("Couldn't read " + c.path.string() + ": " + c.read_error))
        << c.what;
    if (c.write_error.empty()) continue;
    EXPECT_EQ(channel.saving("echo", c.path, {{"text", "x"}}),
              file_error("Couldn't write " + c.path.string() + ": " + c.write_error))
        << c.what;
    EXPECT_EQ(type_of(c.path), type) << c.what << " was replaced";
  }
  // Refused before the command ran.
  EXPECT_EQ(channel.runs.load(), 0);

  // The application's folder is not the client's: only whole paths are taken.
  const std::string shape =
      R"({"error":"The command line must be a JSON object with a \"command\" text and an \"args\" object."})"
      "\n";
  EXPECT_EQ(channel.picking("length", "relative.json"), shape);
  EXPECT_EQ(channel.saving("echo", "relative.json"), shape);
  EXPECT_EQ(channel.call("length", {{"arg_files", {{"text", 1}}}}), shape);
}
