#pragma once
// Demo workspaces: ready-made export files listed by a small JSON index on a web server.
// `list_demos` reads the index; `open_demo` downloads a demo once, imports it as a workspace
// marked with the demo's id (pages read only) and activates it; later opens activate the copy
// in the registry without any request. Every failure is one user-facing text.
//
// The index's address is DRELVA_DEMOS_URL, trimmed, else the built-in address of the build
// (CMake cache variable DRELVA_DEMOS_INDEX_URL). Both requests go through net::send with a 30 s
// limit; the file's 50 MiB cap is enforced while it streams, so an endless body costs no more
// than the cap. A relative `file` resolves against the index's address with libcurl's URL
// parser; only http and https are fetched, also on redirects.
//
// Opens of one demo are serialised: a second open waits for the first and then finds its
// workspace in the registry (or, when the first failed, makes its own attempt). A failed open
// leaves no workspace folder and no registry entry, even when it failed after the import
// registered the workspace (the entry is taken out again and the folder removed); a crash
// mid-open leaves only what the next start removes, as for any import (transfer_commands.h).
// The registry lock is never held across a request.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend.h"
#include "base/error.h"
#include "util/json.h"
#include "desktop/workspaces.h"

namespace drelva::exchange {

inline constexpr std::size_t kMaxDemoBytes = 52'428'800;
inline constexpr std::chrono::seconds kDemoRequestTimeout{30};

inline constexpr const char* kDemoListUnreadableMessage = "The list of demos couldn't be read.";
inline constexpr const char* kDemoGoneMessage = "That demo is no longer available.";
inline constexpr const char* kDemoTooLargeMessage = "The demo is too large.";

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

// The commands: the index's demos as an array of {id, name, description, file}; the registry
// reply with the demo workspace active.
Result<ojson> list_demos();
Result<ojson> open_demo(Backend& backend, std::string_view id);

}  // namespace drelva::exchange
