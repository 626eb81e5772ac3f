// Model downloads against a local fake model host speaking raw HTTP/1.1, so the tests can send
// short bodies, resets and trickles: what the progress record says, and which of the partial
// and model files exist afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "dictation/download.h"
#include "dictation/models.h"
#include "dictation/state.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace drelva::dictation {
namespace {

// One connection's script: the request's path, and the socket to write the reply to.
using Script = std::function<void(const std::string& path, int socket)>;

// Serves one connection at a time on its own thread: it reads up to the blank line that ends the
// request headers, records the request, lets the script write the raw reply and closes the socket.
// A second connection waits in the listen queue until the script for the first has returned.
class RawHost {
 public:
  explicit RawHost(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname then reads back
    // which. Tests can therefore run side by side without agreeing on a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and the port is known, so a client can
    // connect as soon as the constructor returns.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int client = ::accept(listener_, nullptr, nullptr);
        // This is the way out when the destructor shuts the listener down. The stop request alone
        // would not wake a blocked accept.
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        // The headers may arrive in several pieces, so reading goes on until the blank line is
        // there or the client hangs up.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        // Recorded before the script answers, so the entry exists by the time a download has
        // received its reply.
        requests_.push_back(request);
        // Takes what lies between the first two spaces: "GET /models/x HTTP/1.1" gives start 4 and
        // "/models/x". If nothing was received, npos + 1 wraps to 0 and the path is empty.
        const auto start = request.find(' ') + 1;
        script_(request.substr(start, request.find(' ', start) - start), client);
        ::close(client);
      }
    });
  }
  // The thread is joined after this body, when the members are destroyed, so a script that is
  // still running has to return by itself or the destructor hangs.
  ~RawHost() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/models", port_); }
  std::vector<std::string> requests_;

 private:
  Script script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  // Declared last and therefore destroyed first: the join happens while the script and the request
  // list the thread uses still exist.
  std::jthread thread_;
};

void send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE would end the test process. Giving up
    // silently is right here, as some tests expect the client to hang up early.
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // Two digits per byte with a leading zero, so the 20-byte digest always gives 40 lower-case
  // characters.
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

const std::string kModelBytes = [] {
  std::string bytes(300 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with buffers whose size is
  // a power of two. A block written twice or in the wrong place changes the content. The total,
  // 307217 bytes, is no multiple of such a buffer either.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) % 251);
  return bytes;
}();

class ModelDownload : public ::testing::Test {
 protected:
  ModelDownload() {
    state.models_dir = dir.path() / "whisper";
    checksums = dir.path() / "checksums.txt";
    // Lists the digest of the test bytes under the model's file name, in the layout sha1sum
    // prints. Without it the download would be held to the digest of the real model and refused.
    test::write_text(checksums, sha1_hex(kModelBytes) + "  ggml-base.bin\n");
    ::setenv("DRELVA_SPEECH_MODEL_CHECKSUMS", checksums.c_str(), 1);
  }
  // Environment variables belong to the whole process and would otherwise leak into the tests that
  // run next.
  ~ModelDownload() override {
    ::unsetenv("DRELVA_SPEECH_MODEL_CHECKSUMS");
    ::unsetenv("DRELVA_SPEECH_MODEL_BASE_URL");
  }
  // Each RawHost has its own port, so the base address is set anew for every run.
  DownloadProgress run(const RawHost& host, std::string_view id = "base") {
    ::setenv("DRELVA_SPEECH_MODEL_BASE_URL", host.base().c_str(), 1);
    return run_against(id);
  }
  // Uses whatever base address the environment holds. Starting returns before the transfer ends,
  // so this polls the shared record until it says done, whether the download succeeded or failed.
  DownloadProgress run_against(std::string_view id = "base") {
    auto started = start_download(state, *speech_model(id).value());
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(test::eventually([&] { return progress().done; }));
    return progress();
  }
  DownloadProgress progress() {
    // The record changes while a download runs, so it is copied under its mutex and callers look
    // at the copy.
    std::lock_guard lock(state.download_mutex);
    return state.download.value_or(DownloadProgress{});
  }
  bool model_file() { return std::filesystem::exists(state.models_dir / "ggml-base.bin"); }
  // The partial file's name replaces the .bin extension; it is not appended to it.
  bool part_file() { return std::filesystem::exists(state.models_dir / "ggml-base.part"); }

  // Declared before the state and so destroyed after it: the folder is still there while the state
  // goes away.
  test::TempDir dir;
  std::filesystem::path checksums;
  DictationState state;
};

std::string head(std::string_view status, std::optional<std::size_t> length) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n", status);
  // Without a length, the closing of the connection is what marks the end of the body.
  if (length) out += fmt::format("Content-Length: {}\r\n", *length);
  return out + "\r\n";
}

TEST_F(ModelDownload, CompleteBodiesArePutInPlaceWithOrWithoutALength) {
  for (bool announced : {true, false}) {
    RawHost host([&](const std::string& path, int socket) {
      EXPECT_EQ(path, "/models/ggml-base.bin");
      send_all(socket, head("200 OK", announced ? std::optional(kModelBytes.size()) : std::nullopt) + kModelBytes);
    });
    auto result = run(host);
    EXPECT_EQ(result.error, std::nullopt) << announced;
    EXPECT_EQ(result.completed, kModelBytes.size());
    // A total of 0 stands for a length the host did not announce.
    EXPECT_EQ(result.total, announced ? kModelBytes.size() : 0u);
    EXPECT_EQ(test::read_text(state.models_dir / "ggml-base.bin"), kModelBytes);
    EXPECT_FALSE(part_file());
    ASSERT_EQ(host.requests_.size(), 1u);
    // A compressed reply would match neither the expected size nor the digest, so no encoding may
    // be offered. Header names ignore case, hence the lowering.
    EXPECT_EQ(ascii_lower(host.requests_[0]).find("accept-encoding"), std::string::npos);
  }
}

TEST_F(ModelDownload, ARedirectToAnotherPathIsFollowed) {
  RawHost host([&](const std::string& path, int socket) {
    // The Location has no host, so it must be resolved against the current one, and the second
    // request arrives on a new connection. The file still gets the model's own name, not the name
    // in the redirect.
    if (path == "/models/ggml-base.bin")
      send_all(socket, "HTTP/1.1 302 Found\r\nLocation: /mirror/base\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    else
      send_all(socket, head("200 OK", kModelBytes.size()) + kModelBytes);
  });
  EXPECT_EQ(run(host).error, std::nullopt);
  EXPECT_TRUE(model_file());
}

TEST_F(ModelDownload, FailuresSayWhatHappenedAndKeepOrDropThePartialFile) {
  struct Case {
    const char* name;
    Script script;
    std::string error_prefix;
    // Of these cases, just the reset leaves its partial file. A body that ends in an orderly
    // close, here after 1000 of 307217 bytes, loses it.
    bool part_kept;
  } cases[] = {
      {"not found", [](const std::string&, int s) { send_all(s, head("404 Not Found", 0)); },
       "couldn't download the speech model: the model host answered 404 Not Found", false},
      {"short body",
       [](const std::string&, int s) { send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes.substr(0, 1000)); },
       "the download ended early - please try again", false},
      {"reset mid-body",
       [](const std::string&, int s) {
         send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes.substr(0, 100 * 1024));
         // Gives the client time to read what was sent, because a reset can discard data it has
         // not read yet.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // Lingering for zero seconds makes close send a reset instead of the normal end of
         // stream, so the client sees an error and not a short body.
         linger hard{1, 0};
         ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       "the download was interrupted: ", true},
      {"wrong checksum",
       [](const std::string&, int s) {
         std::string other = kModelBytes;
         // One flipped bit keeps the length right, so nothing but the digest can tell the
         // difference.
         other[5] ^= 1;
         send_all(s, head("200 OK", other.size()) + other);
       },
       "the downloaded speech model is damaged - please try again", false},
      {"oversized length", [](const std::string&, int s) { send_all(s, head("200 OK", 200'000'000)); },
       "the speech model is larger than expected - please try again", false},
      {"redirect off loopback",
       [](const std::string&, int s) {
         send_all(s, "HTTP/1.1 302 Found\r\nLocation: http://example.com/x\r\nContent-Length: 0\r\n\r\n");
       },
       "couldn't download the speech model: the model host must use https", false},
  };
  for (auto& c : cases) {
    RawHost host(c.script);
    auto result = run(host);
    ASSERT_TRUE(result.error) << c.name;
    // Just the beginning is compared, because the message for an interrupted download goes on with
    // a reason after its colon.
    EXPECT_TRUE(result.error->starts_with(c.error_prefix)) << c.name << ": " << *result.error;
    EXPECT_EQ(part_file(), c.part_kept) << c.name;
    EXPECT_FALSE(model_file()) << c.name;
    std::error_code ec;
    // The cases share one models folder, so the partial file kept after the reset must go before
    // the next case checks for it.
    std::filesystem::remove(state.models_dir / "ggml-base.part", ec);
  }
}

TEST_F(ModelDownload, WithoutAListingThePublishedDigestDecides) {
  // These bytes are not the published model: with no file listing them they are refused.
  struct Case {
    const char* name;
    std::optional<std::string> listing;
  } cases[] = {
      {"no checksums file", std::nullopt},
      {"a file listing another model", sha1_hex(kModelBytes) + "  ggml-small.bin\n"},
  };
  for (const auto& c : cases) {
    // The second listing holds the digest of these very bytes, but under another model's name:
    // entries are looked up by file name, so it does not vouch for them.
    if (c.listing) test::write_text(checksums, *c.listing);
    else ::unsetenv("DRELVA_SPEECH_MODEL_CHECKSUMS");
    RawHost host([&](const std::string&, int s) { send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes); });
    EXPECT_EQ(run(host).error, "the downloaded speech model is damaged - please try again") << c.name;
    EXPECT_FALSE(model_file()) << c.name;
    EXPECT_FALSE(part_file()) << c.name;
    ::setenv("DRELVA_SPEECH_MODEL_CHECKSUMS", checksums.c_str(), 1);
  }
  // The variable is set again here and the file lists just the small model, so this digest comes
  // from the built-in value.
  EXPECT_EQ(expected_sha1(*speech_model("base").value()), "465707469ff3a37a2b9b8d8f89f2f99de7299dac");
}

TEST_F(ModelDownload, TheSizeCapHoldsForABodyWithoutALength) {
  // The base model is 148 MB: the cap is 5 % above. The host would send more for ever.
  const std::uint64_t cap = std::uint64_t{148} * 1000 * 1000 * 105 / 100;
  std::atomic<std::uint64_t> sent{0};
  RawHost host([&](const std::string&, int s) {
    send_all(s, head("200 OK", std::nullopt));
    const std::string megabyte(1000 * 1000, 'z');
    // The cap works out at 155,400,000 bytes and the host stops about 20 MB past it. If the cap
    // failed, the test would end with a wrong result and not run on without end.
    while (sent < cap + 20 * megabyte.size()) {
      ssize_t n = ::send(s, megabyte.data(), megabyte.size(), MSG_NOSIGNAL);
      // The expected way out: the client hangs up at the cap and sending fails.
      if (n <= 0) return;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  auto result = run(host);
  EXPECT_EQ(result.error, "the speech model is larger than expected - please try again");
  EXPECT_LE(result.completed, cap);
  EXPECT_FALSE(model_file());
  EXPECT_FALSE(part_file());
}

TEST_F(ModelDownload, OnlyHttpsOrLoopbackHostsAreUsed) {
  ::setenv("DRELVA_SPEECH_MODEL_BASE_URL", "http://example.com/models", 1);
  EXPECT_EQ(run_against().error, "couldn't download the speech model: the model host must use https");
}

TEST_F(ModelDownload, OneAtATimeWithProgressWhileItRuns) {
  std::atomic<bool> release{false};
  RawHost host([&](const std::string&, int s) {
    send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes.substr(0, 128 * 1024));
    // The time limit matters when an assertion fails before the release: the script still returns,
    // and the host's thread can be joined.
    test::eventually([&] { return release.load(); }, std::chrono::seconds(30));
    send_all(s, kModelBytes.substr(128 * 1024));
  });
  ::setenv("DRELVA_SPEECH_MODEL_BASE_URL", host.base().c_str(), 1);
  ASSERT_TRUE(start_download(state, *speech_model("base").value()));
  // Waiting for exactly what the host has sent, 131072 of 307217 bytes, puts the checks below in
  // the middle of the transfer.
  ASSERT_TRUE(test::eventually([&] { return progress().completed >= 128 * 1024; }));
  EXPECT_EQ(progress().total, kModelBytes.size());
  EXPECT_FALSE(model_file());
  // A different model is refused too: there is one download slot for the whole state, and the
  // refused start leaves the running record untouched.
  auto second = start_download(state, *speech_model("small").value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), AppError::conflict("A speech model is already downloading."));
  EXPECT_EQ(progress().model, "base");
  release = true;
  ASSERT_TRUE(test::eventually([&] { return progress().done; }));
  EXPECT_EQ(progress().error, std::nullopt);
  EXPECT_TRUE(model_file());
}

TEST_F(ModelDownload, DeletingTheDownloadingModelCancelsItAndItStaysDeleted) {
  // The first request gets part of the body, then the host sends nothing more: it only closes the
  // connection when the test ends. The next request gets the whole model.
  std::promise<void> stalled, ended;
  std::shared_future<void> end = ended.get_future().share();
  std::atomic<int> connections{0};
  RawHost host([&](const std::string&, int s) {
    // The counter is 0 for the first connection alone. A second call to set_value on the same
    // promise would throw, so later connections must not get that far.
    if (connections++ > 0) return send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes);
    send_all(s, head("200 OK", kModelBytes.size()) + kModelBytes.substr(0, 128 * 1024));
    stalled.set_value();
    end.wait();
  });
  // However the test ends, the stall ends with it, so the host's thread can be joined.
  bool stall_ended = false;
  auto end_stall = [&] {
    // The stall may be ended by the timeout, by the test's normal course and by the exit guard.
    // The exchange lets the first caller through and turns the others into no-ops.
    if (!std::exchange(stall_ended, true)) ended.set_value();
  };
  // Declared after the host and so destroyed before it: the waiting script is let go before the
  // host joins its thread.
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } end_stall_on_exit{end_stall};
  ::setenv("DRELVA_SPEECH_MODEL_BASE_URL", host.base().c_str(), 1);
  std::filesystem::create_directories(state.models_dir);
  // A finished copy is already in place while the new download runs, so deleting has to remove
  // both the model and the partial file.
  test::write_text(state.models_dir / "ggml-base.bin", "an older copy");
  ASSERT_TRUE(start_download(state, *speech_model("base").value()));
  // This says that the host has sent its part; the next wait says that the client has received it.
  // Both are needed before deleting can hit a download that is truly stalled.
  ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(test::eventually([&] { return progress().completed >= 128 * 1024; }));
  ASSERT_TRUE(part_file());

  // Deleting another model leaves the download running.
  ASSERT_TRUE(delete_model(state, *speech_model("small").value()));
  EXPECT_FALSE(progress().done);
  EXPECT_TRUE(part_file());

  // Deleting this one ends it before answering, without waiting for the host: no partial file, no
  // model, a record that says so. The deadline is far inside the idle limit, which alone would
  // end the transfer.
  auto deleted = std::async(std::launch::async, [&] { return delete_model(state, *speech_model("base").value()); });
  if (deleted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "deleting the model waited for the stalled host";
    // The failure above does not stop the test. Ending the stall here lets the deletion return,
    // since the get below would otherwise keep waiting for it.
    end_stall();
  }
  ASSERT_TRUE(deleted.get());
  auto cancelled = progress();
  EXPECT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.error, "the download was cancelled: the model was deleted");
  EXPECT_EQ(cancelled.completed, 128u * 1024);
  EXPECT_FALSE(part_file());
  EXPECT_FALSE(model_file());
  // The host serves one connection at a time, so the first script has to return before the next
  // download can be answered.
  end_stall();

  // The slot is free again: the next download of the model puts it in place.
  auto again = run(host);
  EXPECT_EQ(again.error, std::nullopt);
  EXPECT_EQ(test::read_text(state.models_dir / "ggml-base.bin"), kModelBytes);
  // Two connections in all: the cancelled transfer was not retried behind the test's back.
  EXPECT_EQ(connections.load(), 2);
}

}  // namespace
}  // namespace drelva::dictation
