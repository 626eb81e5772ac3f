#pragma once
// The open_demo desktop command: downloads a demo once (exchange/demos.h), imports it as a
// workspace marked with the demo's id (pages read only) and activates it; later opens activate
// the copy in the registry without any request. Every failure is one user-facing text.
//
// Opens of one demo are serialised: a second open waits for the first and then finds its
// workspace in the registry (or, when the first failed, makes its own attempt). A failed open
// leaves no workspace folder and no registry entry, even when it failed after the import
// registered the workspace (the entry is taken out again and the folder removed); a crash
// mid-open leaves only what the next start removes, as for any import (transfer_commands.h).
// The registry lock is never held across a request.
#include <string_view>

#include "base/error.h"
#include "desktop/backend.h"
#include "util/json.h"

namespace drelva {

// The registry reply with the demo workspace active.
Result<ojson> open_demo(Backend& backend, std::string_view id);

}  // namespace drelva
