#pragma once
// The log every layer writes to. Its filter and line writer need util's text and time helpers,
// so they are defined in util/log.cpp: the floor declares the log and includes nothing.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace drelva::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets: the module path of an event's origin.
inline constexpr std::string_view kRoot = "ts_drelva_lib";
inline constexpr std::string_view kWorkspaces = "ts_drelva_lib::workspaces";
inline constexpr std::string_view kSyncConfig = "ts_drelva_lib::sync_config";
inline constexpr std::string_view kLegacy = "ts_drelva_lib::legacy_identifier";
inline constexpr std::string_view kServer = "ts_drelva_lib::server";
inline constexpr std::string_view kState = "ts_drelva_lib::state";
inline constexpr std::string_view kDb = "ts_drelva_lib::db";
inline constexpr std::string_view kSync = "ts_drelva_lib::sync";
inline constexpr std::string_view kRoutes = "ts_drelva_lib::routes";
inline constexpr std::string_view kAuth = "ts_drelva_lib::auth";
inline constexpr std::string_view kMcp = "ts_drelva_lib::mcp";

// Installs the console output with a filter from RUST_LOG-style directives (comma separated:
// a level, a target, or target=level) and colours unless `no_color`.
void init(std::string_view directives, bool no_color);
// Reads RUST_LOG and NO_COLOR; no colour either when standard output (the log stream) is not a
// terminal.
void init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Never throws: a line that finds no memory to be written is lost, never the caller (the
// handlers that catch a failure log it).
template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
  }
}
template <typename... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { event(Level::Error, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { event(Level::Warn, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { event(Level::Info, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { event(Level::Debug, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { event(Level::Trace, t, f, std::forward<Args>(a)...); }

}  // namespace drelva::log
