#include "dictation/download.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "dictation/state.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "util/fs.h"
#include "util/text.h"

namespace drelva::dictation {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadLog = "ts_drelva_lib::dictation::download";
constexpr const char* kDefaultBaseUrl = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr auto kWholeDownload = std::chrono::seconds(3600);
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::uint64_t kBytesPerMb = 1000 * 1000;

constexpr const char* kMustUseHttps = "couldn't download the speech model: the model host must use https";
constexpr const char* kEndedEarly = "the download ended early - please try again";
constexpr const char* kTooLarge = "the speech model is larger than expected - please try again";
constexpr const char* kDamaged = "the downloaded speech model is damaged - please try again";
constexpr const char* kCancelled = "the download was cancelled: the model was deleted";
constexpr const char* kClosing = "the download was interrupted: the application is closing";

// The digests the pinned whisper.cpp tree's models/README.md publishes.
struct PublishedDigest {
  std::string_view file_name;
  std::string_view sha1;
};
constexpr std::array<PublishedDigest, 3> kPublished{{
    {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-large-v3-turbo-q5_0.bin", "e050f7970618a659205450ad97eb95a18d69c9ee"},
}};

std::string base_url() {
  const char* value = std::getenv("DRELVA_SPEECH_MODEL_BASE_URL");
  return value && *value ? value : kDefaultBaseUrl;
}

// The host part of "scheme://host[:port]/..." (lower case), or nullopt.
std::optional<std::string> host_of(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://";
  if (!ascii_lower(url.substr(0, prefix.size())).starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return ascii_lower(rest);
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// https anywhere, or plain http to the loopback host the base names (tests).
bool address_allowed(std::string_view url, const std::optional<std::string>& loopback) {
  if (host_of(url, "https")) return true;
  auto host = host_of(url, "http");
  return host && loopback && *host == *loopback;
}

std::optional<std::string> base_loopback_host(std::string_view base) {
  auto host = host_of(base, "http");
  if (host && is_loopback_name(*host)) return host;
  return std::nullopt;
}

void set_progress(DictationState& state, auto&& change) {
  std::lock_guard lock(state.download_mutex);
  if (state.download) change(*state.download);
}

struct Sha1 {
  Sha1() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(context); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }
  EVP_MD_CTX* context;
};

// The partial file "<name>.part"; removed again by remove() when the download is refused.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> create() {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) return std::unexpected(fmt::format("couldn't create {}: {}", path_.string(), errno_text()));
    return {};
  }
  bool is_open() const { return static_cast<bool>(fd_); }
  std::expected<void, std::string> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
  std::expected<void, std::string> sync_and_close() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(errno_text());
    if (!fd_.close()) return std::unexpected(errno_text());
    return {};
  }
  void remove() {
    fd_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  UniqueFd fd_;
};

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string host_answered(long status) {
  return fmt::format("couldn't download the speech model: the model host answered {} {}", status,
                     reason_phrase(static_cast<int>(status)));
}

// The body as it streams: gathered into 64 KiB chunks, each written to the partial file, hashed,
// counted and shown in the progress record. What stopped it early is kept for failure().
class Receiver {
 public:
  Receiver(DictationState& state, fs::path partial, std::stop_token stop)
      : state_(state), partial_(std::move(partial)), stop_(std::move(stop)) {
    chunk_.reserve(kChunkBytes);
  }

  // The reply's head: an error status refuses the body; otherwise the partial file is created.
  bool on_head(long status, std::optional<std::uint64_t> length) {
    if (status >= 400) {
      refused_status_ = status;
      return false;
    }
    head_seen_ = true;
    total_ = length.value_or(0);
    set_progress(state_, [&](DownloadProgress& p) { p.total = total_; });
    return keep(partial_.create());
  }

  bool on_data(std::string_view piece) {
    if (stop_.stop_requested()) return keep(std::unexpected(kClosing));
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), kChunkBytes - chunk_.size());
      chunk_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (chunk_.size() == kChunkBytes && !flush()) return false;
    }
    return true;
  }

  // The message for a transfer that did not end well, in the order the causes are told apart:
  // our own failure, a refused status, the transport's kind, a reply that is no model.
  std::expected<void, std::string> failure(const net::SendResult& reply) {
    if (local_failure_) return std::unexpected(*local_failure_);
    if (refused_status_) return std::unexpected(host_answered(*refused_status_));
    if (!reply) {
      using Kind = net::TransportError::Kind;
      switch (reply.error().kind) {
        case Kind::Refused: return std::unexpected(kMustUseHttps);
        case Kind::EndedEarly: partial_.remove(); return std::unexpected(kEndedEarly);
        case Kind::TooLarge: partial_.remove(); return std::unexpected(kTooLarge);
        default: break;
      }
      if (!head_seen_)
        return std::unexpected(fmt::format("couldn't download the speech model: {}", reply.error().message));
      return std::unexpected(fmt::format("the download was interrupted: {}", reply.error().message));
    }
    if (reply->status >= 300 || !partial_.is_open()) return std::unexpected(host_answered(reply->status));
    return {};
  }

  // Writes the last chunk and makes the partial file durable.
  std::expected<void, std::string> finish() {
    if (!flush()) return std::unexpected(*local_failure_);
    return partial_.sync_and_close();
  }

  // The file is the whole model: the announced length, within the cap, the expected digest.
  std::expected<void, std::string> verify(std::uint64_t limit, const std::optional<std::string>& digest) {
    const char* refused = nullptr;
    if (total_ != 0 && total_ != count_) refused = kEndedEarly;
    else if (count_ > limit) refused = kTooLarge;
    else if (digest && sha1_.hex() != *digest) refused = kDamaged;
    if (!refused) return {};
    partial_.remove();
    return std::unexpected(refused);
  }

  const fs::path& partial_path() const { return partial_.path(); }

 private:
  bool flush() {
    if (chunk_.empty()) return true;
    if (!keep(partial_.write(chunk_))) return false;
    sha1_.add(chunk_);
    count_ += chunk_.size();
    chunk_.clear();
    set_progress(state_, [&](DownloadProgress& p) { p.completed = count_; });
    return true;
  }
  // Whether the step went well; its failure is kept for failure().
  bool keep(std::expected<void, std::string>&& step) {
    if (!step) local_failure_ = std::move(step).error();
    return step.has_value();
  }

  DictationState& state_;
  PartialFile partial_;
  std::stop_token stop_;
  Sha1 sha1_;
  std::string chunk_;
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  bool head_seen_ = false;
  std::optional<long> refused_status_;
  std::optional<std::string> local_failure_;
};

net::Request model_request(const std::string& base, const SpeechModel& model, std::uint64_t limit,
                           const std::optional<std::string>& loopback, Receiver& receiver, std::stop_token stop) {
  net::Request request("GET", fmt::format("{}/{}", base, model.file_name));
  // Also while no byte arrives: a stalled host must not hold up a cancellation.
  request.stop = std::move(stop);
  request.timeout = kWholeDownload;
  request.idle_timeout = kIdleLimit;
  request.max_reply_bytes = limit;
  request.redirects = net::RedirectRule::HttpOrHttps;
  request.redirect_allowed = [loopback](std::string_view target) { return address_allowed(target, loopback); };
  request.on_head = [&receiver](long status, std::optional<std::uint64_t> length) {
    return receiver.on_head(status, length);
  };
  request.on_data = [&receiver](std::string_view piece) { return receiver.on_data(piece); };
  return request;
}

// The download itself: folder and host checks, the transfer, the checks of the whole file, the
// rename over the model. The failure is the message the record shows.
std::expected<void, std::string> download(DictationState& state, const SpeechModel& model, const std::string& base,
                                          std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(state.models_dir, ec);
  if (ec) return std::unexpected(fmt::format("couldn't create {}: {}", state.models_dir.string(), ec.message()));

  const auto loopback = base_loopback_host(base);
  if (!address_allowed(base, loopback)) return std::unexpected(kMustUseHttps);
  const std::uint64_t limit = static_cast<std::uint64_t>(model.size_mb) * kBytesPerMb * 105 / 100;
  const std::optional<std::string> digest = expected_sha1(model);

  Receiver receiver(state, partial_path(state.models_dir, model), stop);
  auto reply = net::send(model_request(base, model, limit, loopback, receiver, stop));
  TRY(receiver.failure(reply));
  TRY(receiver.finish());
  TRY(receiver.verify(limit, digest));
  // A stop that came after the last byte: the model is not put in place.
  if (stop.stop_requested()) return std::unexpected(kClosing);

  fs::rename(receiver.partial_path(), model_path(state.models_dir, model), ec);
  if (ec) return std::unexpected(ec.message());
  sync_folder(state.models_dir);
  return {};
}

void run_download(DictationState& state, const SpeechModel& model, const std::string& base, std::stop_token stop) {
  std::optional<std::string> failure;
  try {
    if (auto done = download(state, model, base, stop); !done) failure = done.error();
  } catch (const std::exception& e) {
    failure = fmt::format("the download failed: {}", e.what());
  } catch (...) {
    failure = "the download failed";
  }
  {
    std::lock_guard lock(state.download_mutex);
    if (state.download_cancelled) {
      // Whatever the transfer left. Under the lock, before the record says done: until then no
      // other download of this model can start and create the file anew.
      std::error_code ec;
      fs::remove(partial_path(state.models_dir, model), ec);
      failure = kCancelled;
    } else if (failure && stop.stop_requested()) {
      failure = kClosing;
    }
    if (state.download) {
      state.download->done = true;
      state.download->error = failure;
    }
  }
  state.download_ended.notify_all();
  if (failure) log::warn(kDownloadLog, "downloading the {} speech model failed: {}", model.id, *failure);
  else log::info(kDownloadLog, "the {} speech model is downloaded", model.id);
}

}  // namespace

std::optional<std::string> expected_sha1(const SpeechModel& model) {
  if (const char* path = std::getenv("DRELVA_SPEECH_MODEL_CHECKSUMS"); path && *path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // "sha1  file-name", as sha1sum writes it.
      const auto space = line.find_first_of(" \t");
      if (space == std::string::npos) continue;
      std::string_view name = trim_ws(std::string_view(line).substr(space));
      if (!name.empty() && name.front() == '*') name.remove_prefix(1);
      if (name == model.file_name) return ascii_lower(line.substr(0, space));
    }
  }
  for (const auto& published : kPublished)
    if (published.file_name == model.file_name) return std::string(published.sha1);
  return std::nullopt;
}

Result<DownloadProgress> start_download(DictationState& state, const SpeechModel& model) {
  std::lock_guard lock(state.download_mutex);
  if (state.download && !state.download->done)
    return fail(AppError::conflict("A speech model is already downloading."));
  DownloadProgress progress{std::string(model.id), 0, 0, false, std::nullopt};
  state.download = progress;
  state.download_cancelled = false;
  // The previous task has ended (its record says done); joining it only reaps the thread.
  if (state.download_thread.joinable()) state.download_thread.join();
  // The setting is read here, so the task uses the host that was configured when it was asked for.
  state.download_thread = std::jthread(
      [&state, &model, base = base_url()](std::stop_token stop) { run_download(state, model, base, stop); });
  return progress;
}

void cancel_download(DictationState& state, const SpeechModel& model) {
  std::unique_lock lock(state.download_mutex);
  if (!state.download || state.download->done || state.download->model != model.id) return;
  state.download_cancelled = true;
  state.download_thread.request_stop();
  state.download_ended.wait(lock, [&] { return state.download->done; });
}

}  // namespace drelva::dictation
