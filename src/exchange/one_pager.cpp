/*
 * Writes an HTML page to a new file in a private folder under the temporary directory, then has
 * the platform shell open it. The folder is settled first, then the title is cleaned and joined
 * with a random part, and the file is created only if that name is free. A page written in full is
 * not removed here, whether or not it could be opened.
 */
#include "exchange/one_pager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/shell.h"
#include "util/fs.h"
#include "util/ids.h"

namespace drelva::exchange {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr const char* kFolderName = "drelva-one-pagers";
constexpr int kNameAttempts = 16;

std::unexpected<AppError> folder_error(const std::string& why) {
  return fail(AppError::internal(fmt::format("Couldn't create the one-pager folder: {}", why)));
}

fs::path temporary_base() {
  // An empty TMPDIR counts as unset.
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  // `U8_NEXT` gives a negative value for ill-formed UTF-8, so such bytes end up as `_`.
  if (c < 0) return false;
  // Letters of any script pass, but `/` and `.` don't, so a title can't name another folder:
  // "../a" becomes "___a".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The shared folder when it is ours and private, else a fresh private one beside it.
Result<fs::path> one_pager_folder() {
  fs::path base = temporary_base();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return folder_error(ec.message());
  fs::path shared = base / kFolderName;
  auto made = make_private_folder(shared);
  if (made) return shared;
  using Kind = PrivateFolderError::Kind;
  // Only a name taken by something else or by another user leads to the fallback; other failures
  // are reported.
  if (made.error().kind != Kind::NotAFolder && made.error().kind != Kind::OtherUser)
    return folder_error(made.error().system);
  // `mkdtemp` replaces the six X's in place, so the string must be writable and afterwards holds
  // the real path. Each call that gets here makes another folder.
  std::string pattern = (base / (std::string(kFolderName) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return folder_error(errno_text());
  log::warn(log::kRoot, "{} is not a private folder of this user; using {}", shared.string(), pattern);
  return fs::path(pattern);
}

}  // namespace

std::string clean_one_pager_title(std::string_view title) {
  std::string out;
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(title.size());
  // The limit counts code points while `i` counts bytes, so a cut never falls inside a character.
  for (std::size_t count = 0; i < length && count < kMaxTitleCharacters; ++count) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(title.data(), i, length, c);
    if (keeps(c)) out.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    else out += '_';
  }
  // Trimmed after the cut, so a space left at the limit goes too. An empty title, or one of spaces
  // only, becomes "Page".
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "Page";
  auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

Result<fs::path> write_one_pager(std::string_view html, std::string_view title) {
  fs::path folder = TRY(one_pager_folder());
  std::string name = clean_one_pager_title(title);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string id = new_uuid();
    std::erase(id, '-');
    fs::path path = folder / fmt::format("{} {}.html", name, id.substr(0, 8));
    // `O_EXCL` makes an existing name fail with EEXIST, so no earlier page is overwritten;
    // `O_CLOEXEC` keeps the descriptor from programs started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a clash of identifiers: draw another
      return fail(AppError::internal(fmt::format("Couldn't write the one-pager: {}", errno_text())));
    }
    if (auto written = write_all(fd, html); !written) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail(AppError::internal(fmt::format("Couldn't write the one-pager: {}", written.error())));
    }
    // `close` can report a write error that was held back, so the path is returned only once it
    // succeeds.
    if (::close(fd) != 0)
      return fail(AppError::internal(fmt::format("Couldn't write the one-pager: {}", errno_text())));
    return path;
  }
  // Reached only when all 16 names drawn were taken.
  return fail(AppError::internal("Couldn't write the one-pager: no free file name"));
}

Result<ojson> open_html_document(std::string_view html, std::string_view title) {
  fs::path path = TRY(write_one_pager(html, title));
  // A failing opener leaves the file where it is.
  if (auto opened = platform::Shell::open(path.string()); !opened)
    return fail(AppError::internal(fmt::format("Couldn't open the one-pager: {}", opened.error())));
  // Success carries no data: the result is JSON null.
  return ojson(nullptr);
}

}  // namespace drelva::exchange
