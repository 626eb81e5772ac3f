#pragma once
// One-page HTML documents: the web interface builds the HTML; this writes it to a file of its
// own in the temporary folder and opens it with the system's opener. Nothing is kept in the
// workspace and the files are never deleted here (the system's temporary clean-up does that).
//
// The folder `drelva-one-pagers` in TMPDIR (else the system's temporary folder) is shared with
// other users on Linux, so it is made 0700 and checked with lstat: a folder of ours with a looser
// mode is set back to 0700; a link, a non-folder or another user's folder gets nothing written
// into it, and the call uses a fresh private folder made by mkdtemp beside it instead. Files are
// created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, written whole and closed before the
// opener runs; nobody reads them before they are complete, which stands in for the
// temporary-sibling rule. DRELVA_OPENER names the opener program in place of xdg-open/open.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/json.h"

namespace drelva::exchange {

inline constexpr std::size_t kMaxTitleCharacters = 80;

// The first 80 characters; letters and digits (ICU: Alphabetic or a number category), space, "-"
// and "_" kept, anything else "_"; spaces trimmed; "Page" when nothing is left.
std::string clean_one_pager_title(std::string_view title);

// Writes the document ("{title} {id8}.html") and returns its path.
Result<std::filesystem::path> write_one_pager(std::string_view html, std::string_view title);

// The desktop command: write, then open. Answers null.
Result<ojson> open_html_document(std::string_view html, std::string_view title);

}  // namespace drelva::exchange
