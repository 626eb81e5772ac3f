/*
 * Connects Claude Code and the Claude app to this server by editing the configuration file each
 * keeps in the home folder. The handlers list the clients with their state, set one up, or remove
 * it. Setting up reads the file, replaces the client's access token, merges one `drelva` entry
 * under `mcpServers`, and writes the file back after a backup; removing takes the entry out, then
 * deletes the token. Other settings in the file are carried through, and a file that can't be
 * parsed stops the request before anything is written.
 */
#include "mcp/clients.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/query.h"
#include "mcp/settings.h"
#include "mcp/tokens.h"
#include "domain/state.h"
#include "util/fs.h"
#include "util/text.h"

namespace drelva::mcp {

namespace {

// The configuration may hold tokens: never leave group or other bits on it.
constexpr mode_t kOwnerBits = 0700;

// Takes the error number as an argument, not from errno, so callers can save it before a call that
// may change it. Missing permission becomes forbidden, anything else internal.
AppError os_error(int err) {
  std::string text = std::strerror(err);
  if (err == EACCES || err == EPERM) return AppError::forbidden(text);
  return AppError::internal(text);
}

// The helper in util/fs reports the OS text; find the permission case again from it.
AppError write_error(const std::string& message) {
  // Matches on the end of the message, because only the text is left by now. Given "x: Permission
  // denied" it returns forbidden with "Permission denied"; given "x: No space left on device" it
  // drops everything up to the last ": " and returns internal.
  for (int err : {EACCES, EPERM}) {
    std::string_view t = std::strerror(err);
    if (message.size() >= t.size() && std::string_view(message).ends_with(t)) return AppError::forbidden(std::string(t));
  }
  auto colon = message.rfind(": ");
  return AppError::internal(colon == std::string::npos ? message : message.substr(colon + 2));
}

// File names are raw bytes on POSIX and need not be UTF-8, but JSON text must be.
std::string path_text(const std::filesystem::path& p) { return sanitize_utf8(p.native()); }

// Reads the whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_raw(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal state, kept apart from an empty one, which comes back as an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The replace handler substitutes invalid UTF-8 inside strings, where the default would make
// dump() throw.
std::string pretty(const ojson& j) { return j.dump(2, ' ', false, ojson::error_handler_t::replace); }

// backup_path is null when there was no earlier file to save, or when removal found nothing to
// change.
ojson setup_reply(const std::filesystem::path& path, const std::optional<std::filesystem::path>& backup) {
  ojson o = ojson::object();
  o["config_path"] = path_text(path);
  o["backup_path"] = backup ? ojson(path_text(*backup)) : ojson(nullptr);
  return o;
}

// The client named in the request's `id` and the configuration file that belongs to it.
struct Target {
  ClientKind kind;
  std::filesystem::path path;
};

Result<Target> target_of(const http::Ctx& ctx) {
  auto kind = TRY(parse_client_id(ctx.param("id")));
  auto home = TRY(home_folder());
  return Target{kind, client_config_path(kind, home)};
}

}  // namespace

std::string_view client_id(ClientKind k) { return k == ClientKind::ClaudeCode ? "claude_code" : "claude_app"; }
std::string_view client_name(ClientKind k) { return k == ClientKind::ClaudeCode ? "Claude Code" : "Claude app"; }
std::string_view client_after_saving(ClientKind k) {
  return k == ClientKind::ClaudeCode
             ? "New Claude Code sessions have Drelva (in a running one, reconnect it from /mcp)."
             : "Quit and reopen the Claude app to load Drelva.";
}

// Searches through client_id(), so the two directions can't drift apart. Matching is exact,
// including case.
Result<ClientKind> parse_client_id(std::string_view id) {
  for (auto k : kClientKinds)
    if (client_id(k) == id) return k;
  return fail(AppError::not_found(fmt::format("unknown client: {}", id)));
}

// HOME wins when both variables are set.
Result<std::filesystem::path> home_folder() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v) return std::filesystem::path(v);
  }
  return fail(AppError::internal("couldn't find the home folder"));
}

std::filesystem::path client_config_path(ClientKind k, const std::filesystem::path& home) {
  if (k == ClientKind::ClaudeCode) return home / ".claude.json";
#ifdef __APPLE__
  return home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
#else
  return home / ".config" / "Claude" / "claude_desktop_config.json";
#endif
}

// A missing or blank file reads as an empty object, so setup can start from nothing. Anything else
// must be a JSON object: `[]` parses, yet is refused like broken text, because merging into it
// would discard what the user had.
Result<ojson> read_client_config(const std::filesystem::path& path) {
  auto raw = TRY(read_raw(path));
  if (!raw) return ojson::object();
  const std::string& text = *raw;
  // Sanitizing leaves valid UTF-8 unchanged, so any difference means the file holds invalid bytes.
  // Going on would write altered text back.
  if (sanitize_utf8(text) != text) return fail(AppError::internal("stream did not contain valid UTF-8"));
  if (is_blank(text)) return ojson::object();
  auto parsed = parse_ojson_strict(text);
  if (!parsed || !parsed->is_object())
    return fail(AppError::bad_request(
        fmt::format("{} isn't valid JSON - fix or remove it first, Drelva won't overwrite it", path_text(path))));
  return std::move(*parsed);
}

// The pointer leads into `config` and is good only while that object lives unchanged. The entry
// may be any JSON value, so callers must check its type before looking inside.
const ojson* server_entry(const ojson& config) {
  if (!config.is_object()) return nullptr;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return nullptr;
  auto e = servers->find("drelva");
  return e == servers->end() ? nullptr : &*e;
}

// Sets the entry, or removes it when given nullopt. {"theme":"dark"} becomes
// {"theme":"dark","mcpServers":{"drelva":…}}; other servers stay. Removal leaves `mcpServers` in
// place even if it ends up empty.
void merge_mcp_server_entry(ojson& config, const std::optional<ojson>& entry) {
  if (!config.is_object()) config = ojson::object();
  ojson& servers = config["mcpServers"];  // appended at the end when missing
  if (!servers.is_object()) servers = ojson::object();
  if (entry) servers["drelva"] = *entry;  // an existing member keeps its place
  else servers.erase("drelva");
}

namespace {

// The file a configuration path stands for: a symbolic link (a dotfiles checkout, say) is
// followed to its target, which is written in place so the link stays.
Result<std::filesystem::path> resolve_config_link(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // The bound ends a circle of links, which is reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    // A path that doesn't exist also returns here, so a link to a missing file yields the target,
    // which the write then creates.
    if (ec || !std::filesystem::is_symlink(st)) return p;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return fail(os_error(ec.value()));
    // A relative target counts from the link's own folder: ~/.claude.json pointing to
    // dotfiles/claude.json gives ~/dotfiles/claude.json.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return fail(os_error(ELOOP));
}

}  // namespace

// Returns the backup's path, or nullopt when there was no file before. The backup must succeed
// before the configuration is replaced; any failure there leaves the original as it was.
Result<std::optional<std::filesystem::path>> write_config_atomically(const std::filesystem::path& link_path,
                                                                     const ojson& config) {
  std::string text = pretty(config) + "\n";
  const auto path = TRY(resolve_config_link(link_path));

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error(ec.value()));
  }

  std::optional<std::filesystem::path> backup;
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    auto old = TRY(read_raw(path));
    // Keeps only the owner's bits: 0644 becomes 0600, while 0700 stays 0700.
    mode = st.st_mode & kOwnerBits;
    // Named after the link, not its target, so the backup lies beside the path the user knows, as
    // .claude.json.drelva-backup.
    std::filesystem::path b = link_path;
    b += ".drelva-backup";
    TRY_MAP(atomic_write(b, old.value_or(""), std::nullopt, 0600), write_error);
    if (mode != 0600 && ::chmod(b.c_str(), mode) != 0) return fail(os_error(errno));
    backup = b;
  } else if (errno != ENOENT) {
    return fail(os_error(errno));
  }

  // The temporary holds a token: 0600 from its creation; the old bits (owner only) come after.
  TRY_MAP(atomic_write(path, text, path.filename().string() + ".drelva-tmp", 0600), write_error);
  if (mode != 0600 && ::chmod(path.c_str(), mode) != 0) return fail(os_error(errno));
  return backup;
}

// Claude Code connects to the URL itself and sends the token as a header. The Claude app instead
// starts this executable with `mcp-bridge` and the URL, and the token goes in the environment, not
// the arguments.
ojson client_config_entry(ClientKind k, const std::string& mcp_url, const std::string& token) {
  ojson e = ojson::object();
  if (k == ClientKind::ClaudeCode) {
    e["type"] = "http";
    e["url"] = mcp_url;
    ojson headers = ojson::object();
    headers["Authorization"] = "Bearer " + token;
    e["headers"] = std::move(headers);
  } else {
    e["command"] = current_exe_path();
    e["args"] = ojson::array({"mcp-bridge", mcp_url});
    ojson env = ojson::object();
    env["DRELVA_AUTH"] = "Bearer " + token;
    e["env"] = std::move(env);
  }
  return e;
}

// Also the key by which delete_client_token() finds the token, so a changed wording would leave
// tokens stored under the old name behind.
std::string client_token_name(ClientKind k) { return std::string(client_name(k)) + " (set up by Drelva)"; }

Status delete_client_token(const AppState& state, const std::string& user_id, ClientKind k) {
  auto conn = TRY(state.db->get());
  TRY(db::exec(conn.db(), "DELETE FROM mcp_tokens WHERE user_id = $1 AND kind = 'personal' AND name = $2", user_id,
               client_token_name(k)));
  return {};
}

// A file that can't be read is reported in its own client's `error` field, so the other client is
// still listed.
Result<http::Response> list_clients_handler(http::Ctx& ctx) {
  auto home = TRY(home_folder());
  std::string url = mcp_url(ctx.req);
  std::string exe = current_exe_path();
  ojson out = ojson::array();
  for (auto k : kClientKinds) {
    auto path = client_config_path(k, home);
    ojson s = ojson::object();
    s["id"] = client_id(k);
    s["name"] = client_name(k);
    s["config_path"] = path_text(path);
    bool configured = false, outdated = false;
    ojson error = nullptr;
    auto config = read_client_config(path);
    if (config) {
      const ojson* entry = server_entry(*config);
      configured = entry != nullptr;
      // Only the app's entry holds the path of this executable. If that says /old/drelva and the
      // program now runs as /opt/drelva, the entry is outdated; so is one with no string
      // `command`.
      if (k == ClientKind::ClaudeApp && configured) {
        auto cmd = entry->is_object() ? entry->find("command") : entry->end();
        outdated = !(entry->is_object() && cmd != entry->end() && cmd->is_string() &&
                     cmd->get_ref<const std::string&>() == exe);
      }
    } else {
      const AppError& e = config.error();
      error = e.kind() == AppError::Kind::Internal ? "server error: " + e.message() : e.message();
    }
    std::error_code ec;
    // The app counts as detected by its configuration folder alone, since the file may not exist
    // yet. A failed lookup counts as not detected.
    bool detected = k == ClientKind::ClaudeCode
                        ? std::filesystem::exists(path, ec) || std::filesystem::is_directory(home / ".claude", ec)
                        : std::filesystem::is_directory(path.parent_path(), ec);
    s["detected"] = detected;
    s["configured"] = configured;
    s["outdated"] = outdated;
    s["error"] = error;
    ojson preview = ojson::object();
    // Uses placeholder text, so listing creates no token.
    preview["drelva"] = client_config_entry(k, url, "drl_\u2026 (created when you save)");
    s["preview"] = pretty(preview);
    s["after_saving"] = client_after_saving(k);
    out.push_back(std::move(s));
  }
  return http::Response::json(out);
}

// The order matters. The file is read first, so a broken one stops the request while the old token
// still works. Deleting comes before creating because both tokens share a name, and the reverse
// would delete the new one.
Result<http::Response> setup_client_handler(http::Ctx& ctx) {
  auto target = TRY(target_of(ctx));
  auto config = TRY(read_client_config(target.path));
  TRY(delete_client_token(ctx.st(), ctx.user().sub, target.kind));
  auto token = TRY(create_token(ctx.st(), ctx.user().sub, client_token_name(target.kind)));
  merge_mcp_server_entry(config, client_config_entry(target.kind, mcp_url(ctx.req), token.token));
  auto backup = TRY(write_config_atomically(target.path, config));
  return http::Response::json(setup_reply(target.path, backup));
}

Result<http::Response> remove_client_handler(http::Ctx& ctx) {
  auto target = TRY(target_of(ctx));
  auto config = TRY(read_client_config(target.path));
  std::optional<std::filesystem::path> backup;
  if (server_entry(config)) {
    merge_mcp_server_entry(config, std::nullopt);
    backup = TRY(write_config_atomically(target.path, config));
  }
  // Comes last, so a failed write doesn't leave an entry whose token is gone. It runs even when
  // the file had no entry, which clears a leftover token.
  TRY(delete_client_token(ctx.st(), ctx.user().sub, target.kind));
  return http::Response::json(setup_reply(target.path, backup));
}

}  // namespace drelva::mcp
