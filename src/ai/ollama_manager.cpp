/*
 * Installs a release build of the Ollama server, runs it as a child process and kills it again. On
 * a missing install, ensure_ollama fetches the checksum list, streams the archive to a part file
 * while hashing it, and unpacks it only when the digests match; start_locked then spawns the child
 * and polls it over HTTP. The child's pid lives in the slot shared through AppState, and whoever
 * clears the slot also deals with the process. install_mutex is taken before the slot lock and
 * held for the whole install or start, while status checks and stops take only the slot lock and
 * so never wait for a download.
 */
#include "ai/ollama_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ai/ollama_process.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "domain/state.h"
#include "util/fs.h"
#include "util/process.h"

namespace drelva::ai {

namespace fs = std::filesystem;

namespace {

constexpr unsigned short kDefaultPort = 11435;
constexpr const char* kDefaultReleaseHost = "https://github.com";
constexpr const char* kReleasePath = "/ollama/ollama/releases/latest/download/";
// With connections refused at once, 50 tries 200 ms apart wait about 10 seconds. If every probe
// used its full 2 seconds, the wait would be 50 x 2.2 = 110 seconds.
constexpr int kProbeTries = 50;
constexpr auto kProbeGap = std::chrono::milliseconds(200);
constexpr auto kProbeLimit = std::chrono::seconds(2);
// The Linux build is about 1.4 GB; anything past this is not an Ollama release.
constexpr std::uint64_t kArchiveCap = 4ull * 1024 * 1024 * 1024;
// Bounds the silence between pieces rather than the whole transfer, which may rightly take long on
// a slow line.
constexpr auto kDownloadIdleLimit = std::chrono::seconds(120);
constexpr std::size_t kChecksumFileCap = 1024 * 1024;

// An unset or empty variable gives the default host. Trailing slashes go because kReleasePath
// begins with one.
std::string release_host() {
  const char* v = std::getenv("DRELVA_OLLAMA_RELEASE_URL");
  std::string host = v && *v ? v : kDefaultReleaseHost;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// The client's text for a reply it got but must not use: the status with its reason phrase.
std::string http_status_text(long status) {
  return fmt::format("HTTP status {} {}", status, reason_phrase(static_cast<int>(status)));
}

std::string download_failure(std::string_view why) { return fmt::format("failed to download Ollama: {}", why); }

// The hex SHA-256 `sha256sum.txt` lists for `archive` ("HASH  NAME", the name possibly with a
// leading "./" or "*").
std::optional<std::string> listed_sha256(std::string_view listing, std::string_view archive) {
  // For the line "AB12  ./ollama-darwin.tgz" the hash is "AB12", the name loses its blanks and
  // then its "./", and a match returns "ab12". Lines without a blank are skipped, and the first
  // match wins.
  std::istringstream in{std::string(listing)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto space = line.find_first_of(" \t");
    if (space == std::string::npos) continue;
    std::string hash = line.substr(0, space);
    std::string_view name(line);
    name.remove_prefix(space);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    // The star comes before the path, so it is removed first; "*./name" then still matches.
    if (name.starts_with("*")) name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name == archive) {
      // Sha256::hex writes lower-case digits and ensure_ollama compares plain strings, so an
      // upper-case listing has to be folded here. The unsigned cast matters because tolower is
      // undefined for negative char values.
      for (auto& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return hash;
    }
  }
  return std::nullopt;
}

// A running digest that owns its OpenSSL context. hex() finishes the digest, so it is called once,
// after the last update.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view piece) { EVP_DigestUpdate(ctx, piece.data(), piece.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High four bits first: the byte 0x3f becomes "3f".
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
    return out;
  }
};

// Streams the archive into `part` (0600), hashing it on the way; returns the hex SHA-256.
std::expected<std::string, std::string> download_archive(const std::string& url, const fs::path& part,
                                                         std::stop_token stop) {
  std::error_code ec;
  // O_EXCL below refuses an existing file, so a part file left by an interrupted download must go
  // first. An error here is ignored because the open then reports the trouble.
  fs::remove(part, ec);
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(download_failure(errno_text()));
  Sha256 hash;
  std::string write_error;
  net::Request request(url);
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = kDownloadIdleLimit;
  request.max_reply_bytes = kArchiveCap;
  long final_status = 0;
  // An error status ends the transfer before its body reaches the hash or the file. The status is
  // kept so that the failure can name it.
  request.on_head = [&](long status, std::optional<std::uint64_t>) {
    final_status = status;
    return !(status >= 400 && status <= 599);
  };
  // Returning false can only end the transfer, not say why, so the reason is left in write_error
  // for the code after the send.
  request.on_data = [&](std::string_view piece) {
    if (stop.stop_requested()) {
      write_error = "the application is closing";
      return false;
    }
    hash.update(piece);
    auto written = write_all(out.get(), piece);
    if (!written) write_error = written.error();
    return written.has_value();
  };
  auto reply = net::send(request);
  if (!reply) {
    // The most specific cause is reported first: a stop or failed write here, then an error
    // status, then the transport's own message. The first two also surface as a failed send, whose
    // message would hide them.
    if (!write_error.empty()) return std::unexpected(download_failure(write_error));
    if (final_status >= 400) return std::unexpected(download_failure(http_status_text(final_status)));
    return std::unexpected(download_failure(reply.error().message));
  }
  if (reply->status >= 400 && reply->status <= 599) return std::unexpected(download_failure(http_status_text(reply->status)));
  // A write can succeed and still fail on its way to the disk; such errors show up here, before
  // the digest is handed back.
  if (::fsync(out.get()) != 0) return std::unexpected(download_failure(errno_text()));
  return hash.hex();
}

// The list is small enough to hold in memory, so it gets a total time limit and a 1 MB cap instead
// of the archive's streaming.
std::expected<std::string, std::string> fetch_checksums(const std::string& url) {
  net::Request request(url);
  request.timeout = std::chrono::seconds(60);
  request.max_reply_bytes = kChecksumFileCap;
  auto reply = net::send(request);
  if (!reply) return std::unexpected(download_failure(reply.error().message));
  if (reply->status >= 400 && reply->status <= 599) return std::unexpected(download_failure(http_status_text(reply->status)));
  return std::move(reply->body);
}

bool is_regular_file_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Spawns `ollama serve` in a process group of its own; returns the pid.
std::expected<pid_t, std::string> spawn_server(const AppState& state) {
  auto bin_dir = ollama_bin_dir(state);
  auto binary = ollama_binary_path(state);
  std::error_code ec;
  // The child starts in bin_dir, where a relative models path would point to a different folder.
  auto models = fs::absolute(ollama_models_dir(state), ec);
  if (ec) models = ollama_models_dir(state);

  std::vector<std::string> env;
  // Inherited values of the two variables are dropped so that the child sees one entry for each,
  // the one added below.
  for (auto& entry : child_environment())
    if (!entry.starts_with("OLLAMA_HOST=") && !entry.starts_with("OLLAMA_MODELS=")) env.push_back(std::move(entry));
  env.push_back(fmt::format("OLLAMA_HOST=127.0.0.1:{}", ollama_port()));
  env.push_back("OLLAMA_MODELS=" + models.string());
  auto envp = environ_pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The change of folder happens in the child only; the application's own working folder stays as
  // it is.
  posix_spawn_file_actions_addchdir_np(&actions, bin_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid. That is what lets kill(-pid) reach the
  // server and its runners together.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);  // the application blocks its quit signals
  // Without these flags posix_spawn ignores the group and signal mask set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::string path = binary.string();
  std::string serve = "serve";
  char* argv[] = {path.data(), serve.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so rc is what gets turned into
  // text.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("failed to start Ollama: {}", errno_text(rc)));
  return pid;
}

bool server_answers() {
  net::Request probe(ollama_base_url() + "/api/tags");
  probe.timeout = kProbeLimit;
  probe.max_reply_bytes = 1024 * 1024;
  return net::send(probe).has_value();
}

// Takes the slot lock itself; its callers hold install_mutex at most.
bool running_locked(OllamaProcess& process) {
  auto lock = lock_ollama_process(process);
  if (!process.child) return false;
  // Looked at without reaping: while the ended server is a zombie its group id cannot be reused,
  // so the runners it left behind can be ended with it before it is forgotten.
  siginfo_t info{};
  int rc = ::waitid(P_PID, static_cast<id_t>(*process.child), &info, WEXITED | WNOHANG | WNOWAIT);
  // With WNOHANG, a child that is still running gives rc 0 and leaves si_pid 0, which is why info
  // starts zeroed.
  if (rc == 0 && info.si_pid == 0) return true;
  // When waitid fails, the pid is not a child that can be waited for, so nothing is signalled and
  // the slot is just emptied.
  if (rc == 0) {
    ::kill(-*process.child, SIGKILL);
    int status = 0;
    while (::waitpid(*process.child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  process.child.reset();
  return false;
}

// The caller holds install_mutex, which keeps a second start from spawning between the check and
// the filling of the slot. A child that is already alive counts as success without a probe.
Outcome start_locked(const AppState& state, std::stop_token stop = {}) {
  if (running_locked(*state.ollama_process)) return {};
  if (!ollama_installed(state)) return std::unexpected(std::string("Ollama isn't installed yet"));
  auto pid = TRY(spawn_server(state));
  {
    // The slot is filled before the probing starts, so stop_ollama can find and kill a child that
    // is still coming up.
    auto lock = lock_ollama_process(*state.ollama_process);
    state.ollama_process->child = pid;
  }
  // Running out of tries, a stop request and aborted outside calls all end in the same error
  // below. The child stays in the slot for a later check or stop.
  for (int attempt = 0; attempt < kProbeTries && !stop.stop_requested() && !net::outside_calls_aborted(); ++attempt) {
    if (server_answers()) return {};
    std::this_thread::sleep_for(kProbeGap);
  }
  return std::unexpected(std::string("Ollama server didn't respond after starting"));
}

}  // namespace

// The whole text must be a number from 1 to 65535: "8080" is used, while "8080x", "0" and "70000"
// fall back to the default.
unsigned short ollama_port() {
  const char* v = std::getenv("DRELVA_OLLAMA_PORT");
  if (v && *v) {
    char* end = nullptr;
    long port = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && port > 0 && port < 65536) return static_cast<unsigned short>(port);
  }
  return kDefaultPort;
}

std::string ollama_base_url() { return fmt::format("http://127.0.0.1:{}", ollama_port()); }

fs::path ollama_bin_dir(const AppState& state) { return state.ollama_dir / "bin"; }
fs::path ollama_binary_path(const AppState& state) { return ollama_bin_dir(state) / "ollama"; }
fs::path ollama_models_dir(const AppState& state) { return state.ollama_dir / "models"; }

// A link in bin's place (left by an older install) does not count, whatever it points at.
bool ollama_installed(const AppState& state) {
  struct stat st {};
  return ::lstat(ollama_bin_dir(state).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         is_regular_file_no_follow(ollama_binary_path(state));
}

bool ollama_running(const AppState& state) { return running_locked(*state.ollama_process); }

// Waits while an install or another start is under way, since both hold the same mutex to their
// end.
Outcome start_ollama(const AppState& state) {
  std::lock_guard serial(state.ollama_process->install_mutex);
  return start_locked(state);
}

std::optional<ReleaseBuild> release_build_for_this_machine() {
#if defined(__APPLE__)
  return ReleaseBuild{"ollama-darwin.tgz", ArchiveLayout::MacOs};
#else
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  // Kernels and systems spell the same processor differently, hence two names for each build.
  std::string_view machine = name.machine;
  if (machine == "x86_64" || machine == "amd64") return ReleaseBuild{"ollama-linux-amd64.tar.zst", ArchiveLayout::Linux};
  if (machine == "aarch64" || machine == "arm64") return ReleaseBuild{"ollama-linux-arm64.tar.zst", ArchiveLayout::Linux};
  return std::nullopt;
#endif
}

// The installed check is made under the mutex, so a caller that waited out another's install finds
// it done and goes straight to the start.
Outcome ensure_ollama(const AppState& state, std::stop_token stop) {
  std::lock_guard serial(state.ollama_process->install_mutex);
  if (!ollama_installed(state)) {
    auto build = release_build_for_this_machine();
    if (!build) return std::unexpected(download_failure("no build for this processor"));
    std::error_code ec;
    fs::create_directories(state.ollama_dir, ec);
    if (ec) return std::unexpected(fmt::format("failed to create {}: {}", state.ollama_dir.string(), ec.message()));
    std::string base = release_host() + kReleasePath;
    auto listing = TRY(fetch_checksums(base + "sha256sum.txt"));
    // A build the release does not vouch for is not fetched at all.
    auto expected = listed_sha256(listing, build->archive);
    if (!expected)
      return std::unexpected(download_failure(fmt::format("sha256sum.txt lists no checksum for {}", build->archive)));
    auto part = state.ollama_dir / "download.part";
    // TRY returns from this lambda only, so whichever step fails, control comes back to the
    // removal of the part file.
    auto outcome = [&]() -> Outcome {
      auto digest = TRY(download_archive(base + build->archive, part, stop));
      if (*expected != digest) return std::unexpected(download_failure("checksum mismatch"));
      return extract_ollama_archive(part, state.ollama_dir, build->layout);
    }();
    fs::remove(part, ec);
    if (!outcome) return outcome;
  }
  return start_locked(state, stop);
}

Outcome extract_ollama_archive(const fs::path& archive_file, const fs::path& ollama_dir, ArchiveLayout layout,
                               const UnpackLimits& limits) {
  return unpack_ollama_archive(archive_file, ollama_dir, layout, limits);
}

Outcome stop_ollama(const AppState& state) {
  std::optional<pid_t> child;
  {
    // Taking the pid out under the lock leaves it to one caller, so two stops cannot signal the
    // same pid after it was reaped. install_mutex is not taken, which lets a stop cut in during a
    // start probe.
    auto lock = lock_ollama_process(*state.ollama_process);
    child = state.ollama_process->child;
    state.ollama_process->child.reset();
  }
  if (!child) return {};
  // The group is tried first, then the server alone; an error is reported only when both kills
  // fail.
  if (::kill(-*child, SIGKILL) != 0 && ::kill(*child, SIGKILL) != 0) {
    // Saved at once because waitpid may overwrite errno.
    int err = errno;
    int status = 0;
    ::waitpid(*child, &status, WNOHANG);
    return std::unexpected(fmt::format("failed to stop Ollama: {}", errno_text(err)));
  }
  int status = 0;
  // Reaps the child so that no zombie remains; a wait interrupted by a signal is taken up again.
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace drelva::ai
