#pragma once
// Demo workspaces: ready-made export files listed by a small JSON index on a web server.
// `list_demos` reads the index; `fetch_demo` downloads one demo's file and reads it, for the
// open_demo command (desktop/demo_commands.h), which imports it once. Every failure is one
// user-facing text.
//
// The index's address is DRELVA_DEMOS_URL, trimmed, else the built-in address of the build
// (CMake cache variable DRELVA_DEMOS_INDEX_URL). Both requests go through net::send with a 30 s
// limit; the file's 50 MiB cap is enforced while it streams, so an endless body costs no more
// than the cap. A relative `file` resolves against the index's address with libcurl's URL
// parser; only http and https are fetched, also on redirects.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange/workspace_file.h"
#include "util/json.h"

namespace drelva::exchange {

inline constexpr std::size_t kMaxDemoBytes = 52'428'800;
inline constexpr std::chrono::seconds kDemoRequestTimeout{30};

inline constexpr const char* kDemoListUnreadableMessage = "The list of demos couldn't be read.";
inline constexpr const char* kDemoGoneMessage = "That demo is no longer available.";
inline constexpr const char* kDemoTooLargeMessage = "The demo is too large.";

struct Demo {
  std::string id, name, description, file;
};
struct DemoList {
  std::vector<Demo> demos;
};

ojson demo_to_json(const Demo& d);
Result<DemoList> demo_list_from_json_text(std::string_view text);

// The build's index address, and its host: the name the unreachable-index message shows.
std::string_view builtin_demos_url();
std::string builtin_demos_domain();
// DRELVA_DEMOS_URL trimmed when it holds anything but white space, else the built-in address.
std::string demos_index_address();

struct FetchedDemoList {
  std::string address;  // the index's address as parsed: the base of relative `file`s
  std::vector<Demo> demos;
};
Result<FetchedDemoList> fetch_demo_list();

// The demo `id` of the index and its file as read; "That demo is no longer available." when the
// index does not list it.
struct FetchedDemo {
  Demo demo;
  WorkspaceFile file;
};
Result<FetchedDemo> fetch_demo(std::string_view id);

// The command: the index's demos as an array of {id, name, description, file}.
Result<ojson> list_demos();

}  // namespace drelva::exchange
