// docs/api.md says what the server answers: every error a route's section lists (and every one
// of the common rules) is sent to a real server from the table below and must come back with
// that status and message; every answer the server gives is one the route's section or the
// common rules list; and every error listed has a row, driven or saying why it cannot be (an
// outside service, a race, another platform).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/query.h"
#include "desktop/workspaces.h"
#include "domain/folder_walk.h"
#include "routes/mod.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_server.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/time.h"

using namespace drelva;

namespace {

// ---- the reference ----

// One error line of docs/api.md: `- 404 "page not found" — why`; "…" in the message stands for
// any text.
struct Listed {
  // Compared for equality: the same message under another status counts as a different error.
  int status;
  // Serves as the pattern of fits(), so an ellipsis in it matches any run of text, even an empty
  // one, while the rest must match byte for byte.
  std::string message;
};

// What read_reference() takes from docs/api.md for the three tests. listed_for() accepts an answer
// found in the common list or in its own route's list; an error listed under some other route
// doesn't help.
struct Reference {
  std::vector<Listed> common;                         // the common rules: any route may answer these
  // The key keeps the parameter names, as in "GET /api/pages/:id", and is looked up as a plain
  // string, so the heading and routes::route_table() must spell a route alike. A section that
  // lists no error has no entry here.
  std::map<std::string, std::vector<Listed>> routes;  // "METHOD /path" -> its section's errors
  // Filled from lines such as "- Reply: 404 ...". The test that probes all routes accepts such an
  // answer by its status alone, whatever the body says.
  std::map<std::string, int> reply_status;            // a section whose reply itself is an error
};

// Reads the reference in one pass, with `section` as its only memory: a heading sets it, and the
// error lines below are filed under it until the next heading. Lines are matched whole and
// separately, so an entry must fit on one line. The reader doesn't check that a heading names a
// real route, and a missing document shows up as an empty result.
Reference read_reference() {
  std::istringstream in(test::read_text(std::filesystem::path(DRELVA_SOURCE_DIR) / "docs" / "api.md"));
  // The whole line has to match: four hashes, a space, then method and path in backquotes. A
  // heading with anything after the closing backquote isn't recognised, and the errors below it
  // would be filed under the section before.
  const std::regex heading(R"(#### `([A-Z]+ /\S*)`)");
  // The message is matched lazily but must be followed by the end of the line or by a space and a
  // dash. So in `a template named "Weekly" already exists` the inner quotes don't end it: what
  // follows them fits neither, and the match goes on to the last quote. The raw string needs its
  // own delimiter because the pattern contains a parenthesis followed by a quote.
  const std::regex error_line(R"re(\s*- (\d{3}) "(.*?)"(?: —.*)?)re");
  // Has no leading blanks, unlike the error lines, so an indented reply line isn't taken.
  const std::regex reply_line(R"(- Reply: (\d{3}) .*)");
  Reference ref;
  std::string section;  // "common", a route, or empty outside both
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    // Route headings begin with four hashes and so don't match the "## " prefix. A new chapter
    // therefore closes the last route's section, and prose between the chapter and its first route
    // belongs to none.
    if (line.starts_with("## ")) section = line == "## Common rules" ? "common" : "";
    if (std::regex_match(line, match, heading)) section = match[1];
    // Examples or lists outside the two kinds of section may look like error lines; they are not
    // part of the contract and are passed over.
    if (section.empty()) continue;
    // A looser pattern than error_line catches what looks like an error entry but can't be read
    // whole, for example a message broken over two lines. Without it such an entry would drop out
    // of the reference silently, and the test that looks for uncovered errors would pass without
    // it.
    if (std::regex_match(line, match, std::regex(R"re(\s*- \d{3} ".*)re")) && !std::regex_match(line, error_line))
      ADD_FAILURE() << "an error line the test cannot read (the message must close on its line): " << line;
    if (std::regex_match(line, match, error_line)) {
      // The pattern guarantees three digits, so stoi can't throw here.
      Listed listed{std::stoi(match[1]), match[2]};
      (section == "common" ? ref.common : ref.routes[section]).push_back(listed);
    } else if (section != "common" && std::regex_match(line, match, reply_line) && std::stoi(match[1]) >= 400) {
      // Statuses below 400 aren't stored, as the probing test lets those pass anyway. One status
      // is kept for a route: a second such line in the same section would replace the first.
      ref.reply_status[section] = std::stoi(match[1]);
    }
  }
  return ref;
}

// Whether `text` is `pattern` with each "…" standing for any text.
bool fits(std::string_view pattern, std::string_view text) {
  // The ellipsis is one character but several bytes in UTF-8, so the code below steps over it by
  // kAny.size() and not by one.
  constexpr std::string_view kAny = "…";
  auto any = pattern.find(kAny);
  // Without a wildcard the two must be equal. This is also where the recursion ends: an empty rest
  // matches only an empty text.
  if (any == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, any);
  if (!text.starts_with(head)) return false;
  std::string_view rest = pattern.substr(any + kAny.size());
  // Tries each possible end of the wildcard and matches the remaining pattern from there. For
  // "request failed: …" against "request failed: timeout" the head takes 16 bytes and the rest is
  // empty, so the tries fail until `from` equals the text's length; that is why the bound is
  // inclusive. The first try leaves the wildcard empty.
  for (size_t from = head.size(); from <= text.size(); ++from)
    if (fits(rest, text.substr(from))) return true;
  return false;
}

bool listed_for(const Reference& ref, const std::string& route, int status, const std::string& message) {
  // The status has to be equal and the listed message is the pattern; swapping the arguments of
  // fits() would let an ellipsis in an answer stand for text missing from the reference.
  auto has = [&](const std::vector<Listed>& list) {
    for (const auto& l : list)
      if (l.status == status && fits(l.message, message)) return true;
    return false;
  };
  // A route without errors of its own isn't in the map, and then the common rules alone decide.
  auto own = ref.routes.find(route);
  return has(ref.common) || (own != ref.routes.end() && has(own->second));
}

// ---- the cases ----

enum class Caller { Owner, Reader, Stranger, Guest, None, NotBearer, BadToken, Gone };
// How send() departs from a plain JSON request. NoType leaves out the Content-Type, Big and
// TinyValues replace the body with a generated one that is too long or made of too many small
// values, and the two Foreign kinds add an Origin or a Host header that isn't the app's. Json is
// the ordinary case.
enum class Send { Json, NoType, Big, TinyValues, ForeignOrigin, ForeignHost };
// Other: a demo workspace whose MCP endpoint is switched off and whose guest account is gone.
enum class Server { Main, Other };

// A documented error and the request that draws it. `target` and `body` may hold {names} of the
// fixture's records; without a target the error is not driven, and `why` says what it needs.
struct Case {
  // Must equal both a heading of the reference and an entry of the route table, parameters
  // included: "GET /api/pages/:id", not the path that is requested. answer() takes the method from
  // it.
  const char* route;
  int status;
  // Plays two parts: it must fit a message of the reference, and the server's answer must fit it.
  // It may hold an ellipsis for text that varies, such as a network error, and {names} that are
  // filled in before the comparison.
  const char* message;
  // The path and query actually requested, with the records' ids in place of the route's
  // parameters.
  const char* target = nullptr;
  // A null body also means no Content-Type header. "{}" is therefore not the same as null: it is
  // an empty object that parses and can then fail on a missing field.
  const char* body = nullptr;  // sent as JSON; none when null
  // The access cases rest on three accounts: the Owner made the page, the Reader was given read
  // access to it, and the Stranger has none.
  Caller caller = Caller::Owner;
  Send send = Send::Json;
  Server server = Server::Main;
  // Set when `target` is null and null otherwise; the first test asserts that exactly one of the
  // two is given.
  const char* why = nullptr;
};

// An error that needs what the test does not have: an outside service, a race, another platform.
constexpr Case not_driven(const char* route, int status, const char* message, const char* why) {
  // Sends nothing: with a null target, the row is only checked against the reference and counts as
  // covering the listed error. The remaining fields get their usual defaults so that `why` can be
  // reached.
  return Case{route, status, message, nullptr, nullptr, Caller::Owner, Send::Json, Server::Main, why};
}

// The reasons that not_driven() rows share. They are for the reader of the table; the tests look
// only at whether a reason is present.
constexpr const char* kCloud = "the cloud account server";
constexpr const char* kRace = "a change by another request in between";
constexpr const char* kBrowser = "a headless browser";
constexpr const char* kOllama = "a local Ollama server";
constexpr const char* kBusy = "many slow outside calls at once";
constexpr const char* kMac = "macOS";
constexpr const char* kNotDrelva = "an outside service answering with an error";
constexpr const char* kDownload = "a download still running";
constexpr const char* kModel = "a downloaded speech model";
constexpr const char* kRoot = "a file this user may not read (the tests may run as root)";
// From here on the constants are expected messages and no longer reasons. They are compared byte
// for byte with the reference and with the server's answer, so a change of wording has to be made
// in all three places.
constexpr const char* kDemo =
    "This demo is read only - copy what you need to one of your own workspaces (Copy, then Paste there).";
constexpr const char* kCloudOff =
    "no Drelva cloud server is configured for this app (sync.toml) - accounts can't be created or verified";
constexpr const char* kCloudDown = "can't reach the Drelva cloud - check your internet connection and try again";
constexpr const char* kKinds =
    "widget_type must be one of: text, code, diagram, table, map, website, richtext, drawio, calendar, aichat, scrum";
constexpr const char* kSwitchedOff = "the Claude connector is turned off in Drelva (account menu → Connect Claude)";

// Fields are positional: a row that names a caller must also spell out the body, with nullptr for
// none. For instance the 403 row of "GET /api/pages/:id" asks for {page} as the Stranger. The
// driven rows run from top to bottom against the same two servers, so a row that changed a record
// would be felt by the rows below it. Several rows may share a route and status when their
// messages differ, and a row for a common rule may sit on any route.
const Case kCases[] = {
    // The common rules, each on one route.
    {"GET /api/folders/tree", 403, "this origin may not use the local API", "/api/folders/tree", nullptr, Caller::Owner,
     Send::ForeignOrigin},
    {"GET /api/folders/tree", 403, "this origin may not use the local API", "/api/folders/tree", nullptr, Caller::Owner,
     Send::ForeignHost},
    not_driven("GET /api/folders/tree", 500, "out of memory while handling …",
               "needs the process out of memory: tests/desktop/out_of_memory_test.cpp drives it under an "
               "address-space limit"),
    not_driven("POST /api/folders", 503,
               "the database is busy - another program is writing to this workspace; try again in a moment",
               "needs another program holding the database's write lock for 5 s: tests/routes/long_write_test.cpp "
               "drives it"),
    {"GET /api/folders/tree", 401, "missing authorization header", "/api/folders/tree", nullptr, Caller::None},
    {"GET /api/folders/tree", 401, "expected Bearer token", "/api/folders/tree", nullptr, Caller::NotBearer},
    {"GET /api/folders/tree", 401, "invalid or expired token", "/api/folders/tree", nullptr, Caller::BadToken},
    {"GET /api/folders/tree", 401, "your account no longer exists - please sign in again", "/api/folders/tree", nullptr,
     Caller::Gone},
    {"POST /api/folders", 415, "Expected request with `Content-Type: application/json`", "/api/folders",
     R"({"name": "A"})", Caller::Owner, Send::NoType},
    {"POST /api/folders", 400, "Failed to parse the request body as JSON: …", "/api/folders", "{"},
    {"POST /api/folders", 422, "Failed to deserialize the JSON body into the target type: missing field `name`",
     "/api/folders", "{}"},
    {"POST /api/folders", 422,
     "Failed to deserialize the JSON body into the target type: name: invalid type: an integer, expected a string",
     "/api/folders", R"({"name": 1})"},
    {"POST /api/folders", 413, "Failed to buffer the request body: length limit exceeded", "/api/folders", nullptr,
     Caller::Owner, Send::Big},
    {"POST /api/folders", 413,
     "Failed to read the request body: too many values: reading it would take more than 16 times its size in memory",
     "/api/folders", nullptr, Caller::Owner, Send::TinyValues},
    {"GET /api/documents", 400, "Failed to deserialize query string: invalid query string", "/api/documents?q=%zz"},
    {"GET /api/folders/:id", 400, "Invalid URL: Cannot parse `%FF` as a UTF-8 string", "/api/folders/%FF"},
    {"POST /api/folders", 403, kDemo, "/api/folders", R"({"name": "A"})", Caller::Owner, Send::Json, Server::Other},
    // Accounts and sign-in.
    {"POST /api/auth/login", 401, "invalid email or password", "/api/auth/login",
     R"({"username": "ada", "password": "wrong"})", Caller::None},
    not_driven("POST /api/auth/login", 503, kCloudDown, kCloud),
    not_driven("POST /api/auth/login", 401, "the cloud rejected the sign-in", kCloud),
    {"POST /api/auth/register", 503, kCloudOff, "/api/auth/register", R"({"email": "a@b.c", "password": "pw"})",
     Caller::None},
    {"POST /api/auth/guest", 404, "guest account not found", "/api/auth/guest", nullptr, Caller::None, Send::Json,
     Server::Other},
    {"POST /api/auth/change-password", 400, "the guest session has no password", "/api/auth/change-password",
     R"({"current_password": "a", "new_password": "b"})", Caller::Guest},
    {"POST /api/auth/change-password", 400, "your current password isn't right", "/api/auth/change-password",
     R"({"current_password": "wrong", "new_password": "long enough"})"},
    {"POST /api/auth/change-password", 400, "the new password is too short", "/api/auth/change-password",
     R"({"current_password": "password123", "new_password": "short"})"},
    not_driven("POST /api/auth/change-password", 503, kCloudDown, kCloud),
    {"GET /api/guest-content", 400, "sign in first", "/api/guest-content", nullptr, Caller::Guest},
    {"PUT /api/guest-content/show", 400, "sign in first", "/api/guest-content/show", R"({"show": true})",
     Caller::Guest},
    {"POST /api/auth/verify-email", 503, kCloudOff, "/api/auth/verify-email", R"({"email": "a@b.c", "code": "1"})",
     Caller::None},
    not_driven("POST /api/auth/verify-email", 401, "the cloud rejected the sign-in", kCloud),
    {"POST /api/auth/resend-verification", 503, kCloudOff, "/api/auth/resend-verification", R"({"email": "a@b.c"})",
     Caller::None},
    {"POST /api/auth/login-code/request", 503, kCloudOff, "/api/auth/login-code/request", R"({"email": "a@b.c"})",
     Caller::None},
    {"POST /api/auth/login-code/verify", 503, kCloudOff, "/api/auth/login-code/verify",
     R"({"email": "a@b.c", "code": "1"})", Caller::None},
    not_driven("POST /api/auth/login-code/verify", 401, "the cloud rejected the sign-in", kCloud),
    {"POST /api/auth/password-reset/request", 503, kCloudOff, "/api/auth/password-reset/request",
     R"({"email": "a@b.c"})", Caller::None},
    {"POST /api/auth/password-reset/confirm", 503, kCloudOff, "/api/auth/password-reset/confirm",
     R"({"email": "a@b.c", "code": "1", "password": "pw"})", Caller::None},
    not_driven("POST /api/auth/password-reset/confirm", 401, "the cloud rejected the sign-in", kCloud),
    {"POST /api/auth/google/desktop-begin", 503, kCloudOff, "/api/auth/google/desktop-begin", nullptr, Caller::None},
    {"GET /api/auth/google/desktop-complete", 400, "Failed to deserialize query string: missing field `nonce`",
     "/api/auth/google/desktop-complete?token=t", nullptr, Caller::None},
    {"GET /api/auth/google/desktop-complete", 400, "Failed to deserialize query string: duplicate field `nonce`",
     "/api/auth/google/desktop-complete?nonce=a&nonce=b", nullptr, Caller::None},
    {"GET /api/auth/google/desktop-complete", 400, "Failed to deserialize query string: duplicate field `token`",
     "/api/auth/google/desktop-complete?nonce=a&token=b&token=c", nullptr, Caller::None},
    {"GET /api/auth/google/desktop-poll", 404, "unknown sign-in attempt", "/api/auth/google/desktop-poll?nonce=none",
     nullptr, Caller::None},
    {"GET /api/auth/google/desktop-poll", 400, "Failed to deserialize query string: missing field `nonce`",
     "/api/auth/google/desktop-poll", nullptr, Caller::None},
    {"GET /api/auth/google/desktop-poll", 400, "Failed to deserialize query string: duplicate field `nonce`",
     "/api/auth/google/desktop-poll?nonce=a&nonce=b", nullptr, Caller::None},
    // Users and provider keys.
    {"POST /api/users", 400, "username and password are required", "/api/users",
     R"({"username": " ", "password": "pw"})"},
    {"POST /api/users", 409, "username already taken", "/api/users", R"({"username": "bob", "password": "pw"})"},
    {"POST /api/users", 409, "email already taken", "/api/users",
     R"({"username": "new", "password": "pw", "email": "ada@example.com"})"},
    {"GET /api/users/:id", 404, "user not found", "/api/users/{unknown}"},
    {"PUT /api/users/:id", 404, "user not found", "/api/users/{unknown}", R"({"name": "X"})"},
    {"PUT /api/users/:id", 500, "UNIQUE constraint failed: users.username", "/api/users/{reader_id}",
     R"({"username": "bob"})"},
    {"PUT /api/users/:id", 500, "UNIQUE constraint failed: users.email", "/api/users/{reader_id}",
     R"({"email": "ada@example.com"})"},
    {"DELETE /api/users/:id", 404, "user not found", "/api/users/{unknown}"},
    {"DELETE /api/users/:id", 500, "FOREIGN KEY constraint failed", "/api/users/{owner_id}"},
    {"PUT /api/users/me/api-keys/:provider", 400, "provider must be openai, anthropic, or gemini",
     "/api/users/me/api-keys/acme", R"({"api_key": "k"})"},
    {"PUT /api/users/me/api-keys/:provider", 400, "api_key is required", "/api/users/me/api-keys/openai",
     R"({"api_key": " "})"},
    // Documents.
    {"POST /api/documents", 400, "title is required", "/api/documents", R"({"title": "", "content": "x"})"},
    {"GET /api/documents/:id", 404, "document not found", "/api/documents/{unknown}"},
    {"PUT /api/documents/:id", 404, "document not found", "/api/documents/{unknown}", R"({"title": "T"})"},
    {"DELETE /api/documents/:id", 404, "document not found", "/api/documents/{unknown}"},
    // Folders.
    {"POST /api/folders", 400, "name is required", "/api/folders", R"({"name": " "})"},
    {"POST /api/folders", 404, "folder not found", "/api/folders", R"({"name": "A", "parent_id": "{unknown}"})"},
    {"POST /api/folders", 400, "folders can be nested at most 250 levels deep", "/api/folders",
     R"({"name": "A", "parent_id": "{deepest}"})"},
    {"GET /api/folders/:id", 404, "folder not found", "/api/folders/{unknown}"},
    {"PUT /api/folders/:id", 404, "folder not found", "/api/folders/{unknown}", R"({"name": "A"})"},
    {"PUT /api/folders/:id", 400, "name cannot be empty", "/api/folders/{folder}", R"({"name": ""})"},
    {"PUT /api/folders/:id", 400, "cannot move a folder into its own descendant", "/api/folders/{folder}",
     R"({"parent_id": "{child}"})"},
    {"PUT /api/folders/:id", 400, "parent folder not found", "/api/folders/{folder}", R"({"parent_id": "{unknown}"})"},
    {"PUT /api/folders/:id", 400, "folders can be nested at most 250 levels deep", "/api/folders/{child}",
     R"({"parent_id": "{deepest}"})"},
    {"DELETE /api/folders/:id", 404, "folder not found", "/api/folders/{unknown}"},
    {"DELETE /api/folders/:id", 409,
     "folder is not empty - pass force=true in the query string to delete it and everything inside",
     "/api/folders/{folder}"},
    {"DELETE /api/folders/:id", 403, "only the page's creator can do this", "/api/folders/{bobs}?force=true"},
    {"DELETE /api/folders/:id", 400,
     "Failed to deserialize query string: force: provided string was not `true` or `false`",
     "/api/folders/{folder}?force=yes"},
    {"DELETE /api/folders/:id", 400, "Failed to deserialize query string: duplicate field `force`",
     "/api/folders/{folder}?force=true&force=true"},
    {"POST /api/folders/:id/duplicate", 404, "folder not found", "/api/folders/{unknown}/duplicate", "{}"},
    {"POST /api/folders/:id/duplicate", 404, "folder not found", "/api/folders/{folder}/duplicate",
     R"({"parent_id": "{unknown}"})"},
    {"POST /api/folders/:id/duplicate", 403, "no access to this page", "/api/folders/{bobs}/duplicate", "{}"},
    {"POST /api/folders/:id/duplicate", 400, "folders can be nested at most 250 levels deep",
     "/api/folders/{child}/duplicate", R"({"parent_id": "{deepest}"})"},
    {"POST /api/folders/:id/pages", 400, "name is required", "/api/folders/{folder}/pages", R"({"name": ""})"},
    {"POST /api/folders/:id/pages", 404, "folder not found", "/api/folders/{unknown}/pages", R"({"name": "P"})"},
    // Pages.
    {"GET /api/pages/:id", 404, "page not found", "/api/pages/{unknown}"},
    {"GET /api/pages/:id", 403, "no access to this page", "/api/pages/{page}", nullptr, Caller::Stranger},
    {"PUT /api/pages/:id", 400, "name cannot be empty", "/api/pages/{page}", R"({"name": " "})"},
    {"PUT /api/pages/:id", 404, "page not found", "/api/pages/{unknown}", R"({"name": "P"})"},
    {"PUT /api/pages/:id", 403, "no access to this page", "/api/pages/{page}", R"({"name": "P"})", Caller::Stranger},
    {"PUT /api/pages/:id", 403, "insufficient access to this page", "/api/pages/{page}", R"({"name": "P"})",
     Caller::Reader},
    {"DELETE /api/pages/:id", 404, "page not found", "/api/pages/{unknown}"},
    {"DELETE /api/pages/:id", 403, "only the page's creator can do this", "/api/pages/{page}", nullptr, Caller::Reader},
    {"PATCH /api/pages/:id/move", 404, "page not found", "/api/pages/{unknown}/move", R"({"folder_id": "{folder}"})"},
    {"PATCH /api/pages/:id/move", 403, "no access to this page", "/api/pages/{page}/move",
     R"({"folder_id": "{folder}"})", Caller::Stranger},
    {"PATCH /api/pages/:id/move", 403, "insufficient access to this page", "/api/pages/{page}/move",
     R"({"folder_id": "{folder}"})", Caller::Reader},
    {"PATCH /api/pages/:id/move", 404, "folder not found", "/api/pages/{page}/move", R"({"folder_id": "{unknown}"})"},
    {"POST /api/pages/:id/duplicate", 403, "no access to this page", "/api/pages/{unknown}/duplicate",
     R"({"folder_id": "{folder}"})"},
    {"POST /api/pages/:id/duplicate", 404, "folder not found", "/api/pages/{page}/duplicate",
     R"({"folder_id": "{unknown}"})"},
    {"PUT /api/pages/:id/visibility", 404, "page not found", "/api/pages/{unknown}/visibility",
     R"({"visibility": "public"})"},
    {"PUT /api/pages/:id/visibility", 403, "only the page's creator can do this", "/api/pages/{page}/visibility",
     R"({"visibility": "public"})", Caller::Reader},
    {"PUT /api/pages/:id/visibility", 400, "visibility must be 'private' or 'public'", "/api/pages/{page}/visibility",
     R"({"visibility": "Public"})"},
    {"PUT /api/pages/:id/read-only", 404, "page not found", "/api/pages/{unknown}/read-only", R"({"read_only": true})"},
    {"PUT /api/pages/:id/read-only", 403, "no access to this page", "/api/pages/{page}/read-only",
     R"({"read_only": true})", Caller::Stranger},
    {"PUT /api/pages/:id/read-only", 403, "insufficient access to this page", "/api/pages/{page}/read-only",
     R"({"read_only": true})", Caller::Reader},
    {"PUT /api/pages/:id/shared", 404, "page not found", "/api/pages/{unknown}/shared", R"({"shared": true})"},
    {"PUT /api/pages/:id/shared", 403, "no access to this page", "/api/pages/{page}/shared", R"({"shared": true})",
     Caller::Stranger},
    {"PUT /api/pages/:id/shared", 403, "insufficient access to this page", "/api/pages/{page}/shared",
     R"({"shared": true})", Caller::Reader},
    {"PUT /api/pages/:id/shared", 400, "sign in to sync this page with other devices and people",
     "/api/pages/{guest_page}/shared", R"({"shared": true})", Caller::Guest},
    {"PUT /api/pages/:id/shared", 400, "cloud sync isn't configured - set cloud_base_url in this app's sync.toml",
     "/api/pages/{page}/shared", R"({"shared": true})"},
    {"PUT /api/pages/:id/appearance", 404, "page not found", "/api/pages/{unknown}/appearance", "{}"},
    {"PUT /api/pages/:id/appearance", 403, "no access to this page", "/api/pages/{page}/appearance", "{}",
     Caller::Stranger},
    {"PUT /api/pages/:id/appearance", 403, "insufficient access to this page", "/api/pages/{page}/appearance", "{}",
     Caller::Reader},
    // Sharing a page.
    {"GET /api/pages/:id/access", 404, "page not found", "/api/pages/{unknown}/access"},
    {"GET /api/pages/:id/access", 403, "only the page's creator can do this", "/api/pages/{page}/access", nullptr,
     Caller::Reader},
    {"PUT /api/pages/:id/access/users/:user_id", 404, "page not found", "/api/pages/{unknown}/access/users/{reader_id}",
     R"({"access_level": "read"})"},
    {"PUT /api/pages/:id/access/users/:user_id", 403, "only the page's creator can do this",
     "/api/pages/{page}/access/users/{reader_id}", R"({"access_level": "bad"})", Caller::Reader},
    {"PUT /api/pages/:id/access/users/:user_id", 400, "access_level must be 'read' or 'write'",
     "/api/pages/{page}/access/users/{reader_id}", R"({"access_level": "Read"})"},
    {"PUT /api/pages/:id/access/users/:user_id", 500, "FOREIGN KEY constraint failed",
     "/api/pages/{page}/access/users/{unknown}", R"({"access_level": "read"})"},
    {"DELETE /api/pages/:id/access/users/:user_id", 404, "page not found",
     "/api/pages/{unknown}/access/users/{reader_id}"},
    {"DELETE /api/pages/:id/access/users/:user_id", 403, "only the page's creator can do this",
     "/api/pages/{page}/access/users/{reader_id}", nullptr, Caller::Reader},
    {"PUT /api/pages/:id/access/teams/:team_id", 404, "page not found", "/api/pages/{unknown}/access/teams/{team}",
     R"({"access_level": "read"})"},
    {"PUT /api/pages/:id/access/teams/:team_id", 403, "only the page's creator can do this",
     "/api/pages/{page}/access/teams/{team}", R"({"access_level": "read"})", Caller::Stranger},
    {"PUT /api/pages/:id/access/teams/:team_id", 400, "access_level must be 'read' or 'write'",
     "/api/pages/{page}/access/teams/{team}", R"({"access_level": " write"})"},
    {"PUT /api/pages/:id/access/teams/:team_id", 500, "FOREIGN KEY constraint failed",
     "/api/pages/{page}/access/teams/{unknown}", R"({"access_level": "write"})"},
    {"DELETE /api/pages/:id/access/teams/:team_id", 404, "page not found", "/api/pages/{unknown}/access/teams/{team}"},
    {"DELETE /api/pages/:id/access/teams/:team_id", 403, "only the page's creator can do this",
     "/api/pages/{page}/access/teams/{team}", nullptr, Caller::Reader},
    // Widgets.
    {"GET /api/pages/:id/widgets", 403, "no access to this page", "/api/pages/{unknown}/widgets"},
    {"POST /api/pages/:id/widgets", 400, "name is required", "/api/pages/{page}/widgets",
     R"({"name": "", "widget_type": "text"})"},
    {"POST /api/pages/:id/widgets", 400, kKinds, "/api/pages/{page}/widgets",
     R"({"name": "W", "widget_type": "Text"})"},
    {"POST /api/pages/:id/widgets", 403, "no access to this page", "/api/pages/{unknown}/widgets",
     R"({"name": "W", "widget_type": "text"})"},
    {"POST /api/pages/:id/widgets", 403, "insufficient access to this page", "/api/pages/{page}/widgets",
     R"({"name": "W", "widget_type": "text"})", Caller::Reader},
    {"PUT /api/pages/:id/widgets/layout", 403, "no access to this page", "/api/pages/{unknown}/widgets/layout",
     R"({"widgets": []})"},
    {"PUT /api/pages/:id/widgets/layout", 403, "insufficient access to this page", "/api/pages/{page}/widgets/layout",
     R"({"widgets": []})", Caller::Reader},
    {"PUT /api/pages/:id/widgets/layout", 400, "widget {unknown} does not belong to page {page}",
     "/api/pages/{page}/widgets/layout",
     R"({"widgets": [{"id": "{unknown}", "order_index": 0, "column_span": 4, "row_span": 2}]})"},
    {"PUT /api/pages/:id/widgets/layout", 422,
     "Failed to deserialize the JSON body into the target type: widgets[0]: missing field `row_span`",
     "/api/pages/{page}/widgets/layout", R"({"widgets": [{"id": "{text}", "order_index": 0, "column_span": 4}]})"},
    {"GET /api/widgets/:id", 404, "widget not found", "/api/widgets/{unknown}"},
    {"GET /api/widgets/:id", 403, "no access to this page", "/api/widgets/{text}", nullptr, Caller::Stranger},
    {"PUT /api/widgets/:id", 400, "name cannot be empty", "/api/widgets/{text}", R"({"name": " "})"},
    {"PUT /api/widgets/:id", 404, "widget not found", "/api/widgets/{unknown}", R"({"name": "W"})"},
    {"PUT /api/widgets/:id", 403, "no access to this page", "/api/widgets/{text}", R"({"name": "W"})",
     Caller::Stranger},
    {"PUT /api/widgets/:id", 403, "insufficient access to this page", "/api/widgets/{text}", R"({"name": "W"})",
     Caller::Reader},
    {"DELETE /api/widgets/:id", 404, "widget not found", "/api/widgets/{unknown}"},
    {"DELETE /api/widgets/:id", 403, "no access to this page", "/api/widgets/{text}", nullptr, Caller::Stranger},
    {"DELETE /api/widgets/:id", 403, "insufficient access to this page", "/api/widgets/{text}", nullptr,
     Caller::Reader},
    {"PUT /api/widgets/:id/data", 404, "widget not found", "/api/widgets/{unknown}/data", R"({"data": "{}"})"},
    {"PUT /api/widgets/:id/data", 400, "data is nested deeper than 127 levels", "/api/widgets/{code}/data",
     R"({"data": "{too_deep}"})"},
    {"PUT /api/widgets/:id/data", 403, "no access to this page", "/api/widgets/{text}/data", R"({"data": "{}"})",
     Caller::Stranger},
    {"PUT /api/widgets/:id/data", 403, "insufficient access to this page", "/api/widgets/{text}/data",
     R"({"data": "{}"})", Caller::Reader},
    {"POST /api/widgets/:id/duplicate", 404, "widget not found", "/api/widgets/{unknown}/duplicate",
     R"({"page_id": "{page}"})"},
    {"POST /api/widgets/:id/duplicate", 403, "no access to this page", "/api/widgets/{text}/duplicate",
     R"({"page_id": "{unknown}"})"},
    {"POST /api/widgets/:id/duplicate", 403, "insufficient access to this page", "/api/widgets/{text}/duplicate",
     R"({"page_id": "{page}"})", Caller::Reader},
    {"PATCH /api/widgets/:id/move", 404, "widget not found", "/api/widgets/{unknown}/move", R"({"page_id": "{page}"})"},
    {"PATCH /api/widgets/:id/move", 403, "no access to this page", "/api/widgets/{text}/move",
     R"({"page_id": "{unknown}"})"},
    {"PATCH /api/widgets/:id/move", 403, "insufficient access to this page", "/api/widgets/{text}/move",
     R"({"page_id": "{page}"})", Caller::Reader},
    {"POST /api/widgets/:id/screenshot", 404, "widget not found", "/api/widgets/{unknown}/screenshot"},
    {"POST /api/widgets/:id/screenshot", 403, "no access to this page", "/api/widgets/{website}/screenshot", nullptr,
     Caller::Stranger},
    {"POST /api/widgets/:id/screenshot", 403, "insufficient access to this page", "/api/widgets/{website}/screenshot",
     nullptr, Caller::Reader},
    {"POST /api/widgets/:id/screenshot", 400, "set a valid http:// or https:// URL before capturing a screenshot",
     "/api/widgets/{website}/screenshot"},
    not_driven("POST /api/widgets/:id/screenshot", 500, "Could not auto detect a chrome executable", kBrowser),
    not_driven("POST /api/widgets/:id/screenshot", 500, "navigation failed: …", kBrowser),
    not_driven("POST /api/widgets/:id/screenshot", 500, "screenshot capture timed out", kBrowser),
    not_driven("POST /api/widgets/:id/screenshot", 409, "the widget's URL changed while the screenshot was captured",
               kRace),
    {"PUT /api/widgets/:id/background-color", 404, "widget not found", "/api/widgets/{unknown}/background-color", "{}"},
    {"PUT /api/widgets/:id/background-color", 403, "no access to this page", "/api/widgets/{text}/background-color",
     "{}", Caller::Stranger},
    {"PUT /api/widgets/:id/background-color", 403, "insufficient access to this page",
     "/api/widgets/{text}/background-color", "{}", Caller::Reader},
    {"PUT /api/widgets/:id/read-only", 404, "widget not found", "/api/widgets/{unknown}/read-only",
     R"({"read_only": true})"},
    {"PUT /api/widgets/:id/read-only", 403, "no access to this page", "/api/widgets/{text}/read-only",
     R"({"read_only": true})", Caller::Stranger},
    {"PUT /api/widgets/:id/read-only", 403, "insufficient access to this page", "/api/widgets/{text}/read-only",
     R"({"read_only": true})", Caller::Reader},
    // Texts and versions.
    {"GET /api/widgets/:id/text", 404, "widget not found", "/api/widgets/{unknown}/text"},
    {"GET /api/widgets/:id/text", 400, "widget is not a text widget", "/api/widgets/{code}/text"},
    {"GET /api/widgets/:id/text", 403, "no access to this page", "/api/widgets/{text}/text", nullptr, Caller::Stranger},
    {"GET /api/widgets/:id/text", 404, "text not found", "/api/widgets/{textless}/text"},
    {"PUT /api/widgets/:id/text", 404, "widget not found", "/api/widgets/{unknown}/text", R"({"content": "x"})"},
    {"PUT /api/widgets/:id/text", 400, "content_json is nested deeper than 127 levels", "/api/widgets/{text}/text",
     R"({"content": "x", "content_json": "{too_deep}"})"},
    {"PUT /api/widgets/:id/text", 400, "widget is not a text widget", "/api/widgets/{code}/text",
     R"({"content": "x"})"},
    {"PUT /api/widgets/:id/text", 403, "no access to this page", "/api/widgets/{text}/text", R"({"content": "x"})",
     Caller::Stranger},
    {"PUT /api/widgets/:id/text", 403, "insufficient access to this page", "/api/widgets/{text}/text",
     R"({"content": "x"})", Caller::Reader},
    {"PUT /api/widgets/:id/text", 400, "invalid yjs_update encoding: …", "/api/widgets/{text}/text",
     R"({"content": "x", "yjs_update": "not base64!"})"},
    {"PUT /api/widgets/:id/text", 500, "failed to merge yjs update: …", "/api/widgets/{text}/text",
     R"({"content": "x", "yjs_update": "/////w=="})"},
    {"GET /api/widgets/:id/text/versions", 404, "widget not found", "/api/widgets/{unknown}/text/versions"},
    {"GET /api/widgets/:id/text/versions", 400, "widget is not a text widget", "/api/widgets/{code}/text/versions"},
    {"GET /api/widgets/:id/text/versions", 403, "no access to this page", "/api/widgets/{text}/text/versions", nullptr,
     Caller::Stranger},
    {"POST /api/widgets/:id/text/versions/:version_id/restore", 404, "widget not found",
     "/api/widgets/{unknown}/text/versions/{unknown}/restore"},
    {"POST /api/widgets/:id/text/versions/:version_id/restore", 400, "widget is not a text widget",
     "/api/widgets/{code}/text/versions/{unknown}/restore"},
    {"POST /api/widgets/:id/text/versions/:version_id/restore", 403, "no access to this page",
     "/api/widgets/{text}/text/versions/{unknown}/restore", nullptr, Caller::Stranger},
    {"POST /api/widgets/:id/text/versions/:version_id/restore", 403, "insufficient access to this page",
     "/api/widgets/{text}/text/versions/{unknown}/restore", nullptr, Caller::Reader},
    {"POST /api/widgets/:id/text/versions/:version_id/restore", 404, "version not found",
     "/api/widgets/{text}/text/versions/{unknown}/restore"},
    // Ratings, tags and comments of pages.
    {"GET /api/pages/:id/details", 403, "no access to this page", "/api/pages/{unknown}/details"},
    {"POST /api/pages/:id/details/clear", 404, "page not found", "/api/pages/{unknown}/details/clear", "{}"},
    {"POST /api/pages/:id/details/clear", 403, "only the page's creator can do this", "/api/pages/{page}/details/clear",
     "{}", Caller::Reader},
    {"PUT /api/pages/:id/rating", 403, "no access to this page", "/api/pages/{page}/rating", R"({"rating": 3})",
     Caller::Stranger},
    {"PUT /api/pages/:id/rating", 400, "rating must be between 1 and 5", "/api/pages/{page}/rating",
     R"({"rating": 6})"},
    {"DELETE /api/pages/:id/rating", 403, "no access to this page", "/api/pages/{unknown}/rating"},
    {"GET /api/pages/:id/tags", 403, "no access to this page", "/api/pages/{page}/tags", nullptr, Caller::Stranger},
    {"POST /api/pages/:id/tags", 403, "no access to this page", "/api/pages/{unknown}/tags", R"({"tag_id": "{tag}"})"},
    {"POST /api/pages/:id/tags", 403, "insufficient access to this page", "/api/pages/{page}/tags",
     R"({"tag_id": "{tag}"})", Caller::Reader},
    {"POST /api/pages/:id/tags", 404, "tag not found", "/api/pages/{page}/tags", R"({"tag_id": "{unknown}"})"},
    {"DELETE /api/pages/:id/tags/:tag_id", 403, "no access to this page", "/api/pages/{unknown}/tags/{tag}"},
    {"DELETE /api/pages/:id/tags/:tag_id", 403, "insufficient access to this page", "/api/pages/{page}/tags/{tag}",
     nullptr, Caller::Reader},
    {"GET /api/pages/:id/comments", 403, "no access to this page", "/api/pages/{unknown}/comments"},
    {"POST /api/pages/:id/comments", 403, "no access to this page", "/api/pages/{page}/comments", R"({"body": "hi"})",
     Caller::Stranger},
    {"POST /api/pages/:id/comments", 400, "body is required", "/api/pages/{page}/comments", R"({"body": " "})"},
    // ... of widgets.
    {"GET /api/widgets/:id/details", 404, "widget not found", "/api/widgets/{unknown}/details"},
    {"GET /api/widgets/:id/details", 403, "no access to this page", "/api/widgets/{text}/details", nullptr,
     Caller::Stranger},
    {"POST /api/widgets/:id/details/clear", 404, "widget not found", "/api/widgets/{unknown}/details/clear", "{}"},
    {"POST /api/widgets/:id/details/clear", 403, "only the page's creator can do this",
     "/api/widgets/{text}/details/clear", "{}", Caller::Reader},
    {"PUT /api/widgets/:id/rating", 404, "widget not found", "/api/widgets/{unknown}/rating", R"({"rating": 3})"},
    {"PUT /api/widgets/:id/rating", 403, "no access to this page", "/api/widgets/{text}/rating", R"({"rating": 3})",
     Caller::Stranger},
    {"PUT /api/widgets/:id/rating", 400, "rating must be between 1 and 5", "/api/widgets/{text}/rating",
     R"({"rating": 0})"},
    {"DELETE /api/widgets/:id/rating", 404, "widget not found", "/api/widgets/{unknown}/rating"},
    {"DELETE /api/widgets/:id/rating", 403, "no access to this page", "/api/widgets/{text}/rating", nullptr,
     Caller::Stranger},
    {"GET /api/widgets/:id/tags", 404, "widget not found", "/api/widgets/{unknown}/tags"},
    {"GET /api/widgets/:id/tags", 403, "no access to this page", "/api/widgets/{text}/tags", nullptr, Caller::Stranger},
    {"POST /api/widgets/:id/tags", 404, "widget not found", "/api/widgets/{unknown}/tags", R"({"tag_id": "{tag}"})"},
    {"POST /api/widgets/:id/tags", 403, "no access to this page", "/api/widgets/{text}/tags", R"({"tag_id": "{tag}"})",
     Caller::Stranger},
    {"POST /api/widgets/:id/tags", 403, "insufficient access to this page", "/api/widgets/{text}/tags",
     R"({"tag_id": "{tag}"})", Caller::Reader},
    {"POST /api/widgets/:id/tags", 404, "tag not found", "/api/widgets/{text}/tags", R"({"tag_id": "{unknown}"})"},
    {"DELETE /api/widgets/:id/tags/:tag_id", 404, "widget not found", "/api/widgets/{unknown}/tags/{tag}"},
    {"DELETE /api/widgets/:id/tags/:tag_id", 403, "no access to this page", "/api/widgets/{text}/tags/{tag}", nullptr,
     Caller::Stranger},
    {"DELETE /api/widgets/:id/tags/:tag_id", 403, "insufficient access to this page", "/api/widgets/{text}/tags/{tag}",
     nullptr, Caller::Reader},
    {"GET /api/widgets/:id/comments", 404, "widget not found", "/api/widgets/{unknown}/comments"},
    {"GET /api/widgets/:id/comments", 403, "no access to this page", "/api/widgets/{text}/comments", nullptr,
     Caller::Stranger},
    {"POST /api/widgets/:id/comments", 404, "widget not found", "/api/widgets/{unknown}/comments", R"({"body": "hi"})"},
    {"POST /api/widgets/:id/comments", 403, "no access to this page", "/api/widgets/{text}/comments",
     R"({"body": "hi"})", Caller::Stranger},
    {"POST /api/widgets/:id/comments", 400, "body is required", "/api/widgets/{text}/comments", R"({"body": ""})"},
    {"PUT /api/comments/:id", 400, "body cannot be empty", "/api/comments/{comment}", R"({"body": " "})"},
    {"PUT /api/comments/:id", 404, "comment not found", "/api/comments/{page_comment}", R"({"body": "hi"})"},
    {"PUT /api/comments/:id", 403, "only the comment's author or a page editor can do this", "/api/comments/{comment}",
     R"({"body": "hi"})", Caller::Reader},
    {"DELETE /api/comments/:id", 404, "comment not found", "/api/comments/{unknown}"},
    {"DELETE /api/comments/:id", 403, "only the comment's author or a page editor can do this",
     "/api/comments/{comment}", nullptr, Caller::Stranger},
    // Tags.
    {"POST /api/tags", 400, "name is required", "/api/tags", R"({"name": ""})"},
    {"POST /api/tags", 409, "tag already exists", "/api/tags", R"({"name": "urgent"})"},
    {"PUT /api/tags/:id", 400, "name cannot be empty", "/api/tags/{tag}", R"({"name": " "})"},
    {"PUT /api/tags/:id", 404, "tag not found", "/api/tags/{unknown}", R"({"name": "x"})"},
    {"PUT /api/tags/:id", 500, "UNIQUE constraint failed: tags.name", "/api/tags/{tag}", R"({"name": "later"})"},
    {"DELETE /api/tags/:id", 404, "tag not found", "/api/tags/{unknown}"},
    // Teams.
    {"POST /api/teams", 400, "name is required", "/api/teams", R"({"name": " "})"},
    {"GET /api/teams/:id", 404, "team not found", "/api/teams/{unknown}"},
    {"PUT /api/teams/:id", 400, "name cannot be empty", "/api/teams/{team}", R"({"name": ""})"},
    {"PUT /api/teams/:id", 404, "team not found", "/api/teams/{unknown}", R"({"name": "x"})"},
    {"DELETE /api/teams/:id", 404, "team not found", "/api/teams/{unknown}"},
    {"POST /api/teams/:id/members", 404, "team not found", "/api/teams/{unknown}/members",
     R"({"user_id": "{reader_id}"})"},
    {"POST /api/teams/:id/members", 404, "user not found", "/api/teams/{team}/members", R"({"user_id": "{unknown}"})"},
    {"DELETE /api/teams/:id/members/:user_id", 404, "team not found", "/api/teams/{unknown}/members/{reader_id}"},
    // Search.
    {"GET /api/search/texts", 400, "Failed to deserialize query string: duplicate field `q`",
     "/api/search/texts?q=a&q=b"},
    {"GET /api/search/texts", 400, "Failed to deserialize query string: limit: invalid digit found in string",
     "/api/search/texts?q=a&limit=ten"},
    {"GET /api/search/texts", 400, "Failed to deserialize query string: limit: cannot parse integer from empty string",
     "/api/search/texts?q=a&limit="},
    {"GET /api/search/texts", 400, "Failed to deserialize query string: limit: number too large to fit in target type",
     "/api/search/texts?q=a&limit=99999999999999999999"},
    {"GET /api/search/advanced", 400, "Failed to deserialize query string: duplicate field `q`",
     "/api/search/advanced?q=a&q=b"},
    {"GET /api/search/advanced", 400, "Failed to deserialize query string: min_rating: invalid float literal",
     "/api/search/advanced?min_rating=high"},
    {"GET /api/search/advanced", 400, "Failed to deserialize query string: offset: invalid digit found in string",
     "/api/search/advanced?offset=-"},
    {"GET /api/search/web", 400, "Failed to deserialize query string: duplicate field `q`", "/api/search/web?q=a&q=b"},
    {"GET /api/search/web", 500, "web search request failed: …", "/api/search/web?q=lighthouse"},
    not_driven("GET /api/search/web", 500, "failed to read web search response: …", kNotDrelva),
    not_driven("GET /api/search/web", 500, "too many requests are waiting - try again shortly", kBusy),
    // Templates.
    {"POST /api/templates", 400, "template name cannot be empty", "/api/templates", R"({"name": " ", "content": ""})"},
    {"POST /api/templates", 409, "a template named \"Weekly\" already exists", "/api/templates",
     R"({"name": " Weekly ", "content": ""})"},
    {"DELETE /api/templates/:id", 404, "template not found", "/api/templates/{template}", nullptr, Caller::Reader},
    // AI chat and Ollama.
    {"GET /api/widgets/:id/ai-chat", 404, "widget not found", "/api/widgets/{unknown}/ai-chat"},
    {"GET /api/widgets/:id/ai-chat", 403, "no access to this page", "/api/widgets/{chat}/ai-chat", nullptr,
     Caller::Stranger},
    {"GET /api/widgets/:id/ai-chat", 404, "ai chat session not found", "/api/widgets/{text}/ai-chat"},
    {"PUT /api/widgets/:id/ai-chat/settings", 404, "widget not found", "/api/widgets/{unknown}/ai-chat/settings",
     R"({"mode": "byok"})"},
    {"PUT /api/widgets/:id/ai-chat/settings", 403, "no access to this page", "/api/widgets/{chat}/ai-chat/settings",
     R"({"mode": "byok"})", Caller::Stranger},
    {"PUT /api/widgets/:id/ai-chat/settings", 403, "insufficient access to this page",
     "/api/widgets/{chat}/ai-chat/settings", R"({"mode": "byok"})", Caller::Reader},
    {"PUT /api/widgets/:id/ai-chat/settings", 400, "mode must be byok or local", "/api/widgets/{chat}/ai-chat/settings",
     R"({"mode": "cloud"})"},
    {"PUT /api/widgets/:id/ai-chat/settings", 400, "failed to download Ollama: …",
     "/api/widgets/{chat}/ai-chat/settings", R"({"mode": "local", "model": "llama3.2"})"},
    not_driven("PUT /api/widgets/:id/ai-chat/settings", 400, "Ollama server didn't respond after starting", kOllama),
    not_driven("PUT /api/widgets/:id/ai-chat/settings", 400, "Ollama returned …", kOllama),
    not_driven("PUT /api/widgets/:id/ai-chat/settings", 500, "too many requests are waiting - try again shortly",
               kBusy),
    {"PUT /api/widgets/:id/ai-chat/settings", 404, "ai chat session not found", "/api/widgets/{text}/ai-chat/settings",
     R"({"mode": "byok"})"},
    {"POST /api/widgets/:id/ai-chat/messages", 404, "widget not found", "/api/widgets/{unknown}/ai-chat/messages",
     R"({"content": "hi"})"},
    {"POST /api/widgets/:id/ai-chat/messages", 403, "no access to this page", "/api/widgets/{chat}/ai-chat/messages",
     R"({"content": "hi"})", Caller::Stranger},
    {"POST /api/widgets/:id/ai-chat/messages", 403, "insufficient access to this page",
     "/api/widgets/{chat}/ai-chat/messages", R"({"content": "hi"})", Caller::Reader},
    {"POST /api/widgets/:id/ai-chat/messages", 400, "content is required", "/api/widgets/{chat}/ai-chat/messages",
     R"({"content": " "})"},
    {"POST /api/widgets/:id/ai-chat/messages", 404, "ai chat session not found", "/api/widgets/{text}/ai-chat/messages",
     R"({"content": "hi"})"},
    {"POST /api/widgets/:id/ai-chat/messages", 400, "no provider selected - pick one in this widget's settings",
     "/api/widgets/{chat}/ai-chat/messages", R"({"content": "hi"})"},
    {"POST /api/widgets/:id/ai-chat/messages", 400, "no anthropic API key configured - add one to use this mode",
     "/api/widgets/{anthropic_chat}/ai-chat/messages", R"({"content": "hi"})"},
    not_driven("POST /api/widgets/:id/ai-chat/messages", 400,
               "The saved OpenAI key can't be read on this computer - enter it again in the settings",
               "a key stored under another installation's secret"),
    {"POST /api/widgets/:id/ai-chat/messages", 400, "request failed: …", "/api/widgets/{openai_chat}/ai-chat/messages",
     R"({"content": "hi"})"},
    not_driven("POST /api/widgets/:id/ai-chat/messages", 400, "provider returned …", kNotDrelva),
    not_driven("POST /api/widgets/:id/ai-chat/messages", 400, "failed to parse provider response: …", kNotDrelva),
    not_driven("POST /api/widgets/:id/ai-chat/messages", 400, "Ollama returned …", kOllama),
    {"POST /api/widgets/:id/ai-chat/messages", 400, "Ollama isn't installed yet",
     "/api/widgets/{local_chat}/ai-chat/messages", R"({"content": "hi"})"},
    not_driven("POST /api/widgets/:id/ai-chat/messages", 500, "too many requests are waiting - try again shortly",
               kBusy),
    {"POST /api/widgets/:id/ai-chat/feed", 404, "widget not found", "/api/widgets/{unknown}/ai-chat/feed",
     R"({"content": "hi"})"},
    {"POST /api/widgets/:id/ai-chat/feed", 403, "no access to this page", "/api/widgets/{chat}/ai-chat/feed",
     R"({"content": "hi"})", Caller::Stranger},
    {"POST /api/widgets/:id/ai-chat/feed", 403, "insufficient access to this page", "/api/widgets/{chat}/ai-chat/feed",
     R"({"content": "hi"})", Caller::Reader},
    {"POST /api/widgets/:id/ai-chat/feed", 400, "content is required", "/api/widgets/{chat}/ai-chat/feed",
     R"({"content": ""})"},
    {"POST /api/widgets/:id/ai-chat/feed", 404, "ai chat session not found", "/api/widgets/{text}/ai-chat/feed",
     R"({"content": "hi"})"},
    {"POST /api/ai-chat/ollama/start", 400, "Ollama isn't installed yet", "/api/ai-chat/ollama/start"},
    not_driven("POST /api/ai-chat/ollama/start", 400, "Ollama server didn't respond after starting", kOllama),
    not_driven("GET /api/ai-chat/ollama/models", 400, "couldn't reach local Ollama server - is it running? (…)",
               kOllama),
    {"POST /api/ai-chat/ollama/models/delete", 400, "Ollama server isn't running", "/api/ai-chat/ollama/models/delete",
     R"({"model": "llama3.2"})"},
    not_driven("POST /api/ai-chat/ollama/models/delete", 400, "Ollama returned …", kOllama),
    // Dictation.
    {"POST /api/dictation/models/:id/download", 404, "unknown speech model: tiny",
     "/api/dictation/models/tiny/download"},
    not_driven("POST /api/dictation/models/:id/download", 409, "A speech model is already downloading.", kDownload),
    {"DELETE /api/dictation/models/:id", 404, "unknown speech model: tiny", "/api/dictation/models/tiny"},
    {"POST /api/dictation/transcribe", 404, "unknown speech model: tiny", "/api/dictation/transcribe",
     R"({"model": "tiny", "audio": ""})"},
    {"POST /api/dictation/transcribe", 400, "audio isn't valid base64", "/api/dictation/transcribe",
     R"({"model": "base", "audio": "**"})"},
    {"POST /api/dictation/transcribe", 400, "send at most … seconds of audio at a time", "/api/dictation/transcribe",
     R"({"model": "base", "audio": "{long_audio}"})"},
    {"POST /api/dictation/transcribe", 400, "The Base speech model isn't downloaded yet.", "/api/dictation/transcribe",
     R"({"model": "base", "audio": "{short_audio}"})"},
    not_driven("POST /api/dictation/transcribe", 400, "transcription task panicked: …", kModel),
    {"GET /api/dictation/session", 400, "Failed to deserialize query string: after: invalid digit found in string",
     "/api/dictation/session?after=-1"},
    {"GET /api/dictation/session", 400, "Failed to deserialize query string: duplicate field `after`",
     "/api/dictation/session?after=1&after=2"},
    {"POST /api/dictation/session/start", 404, "unknown speech model: tiny", "/api/dictation/session/start",
     R"({"model": "tiny"})"},
    {"POST /api/dictation/session/start", 400, "The Base speech model isn't downloaded yet.",
     "/api/dictation/session/start", R"({"model": "base"})"},
    not_driven("POST /api/dictation/session/start", 400, "Dictation is already running.", kModel),
    not_driven("POST /api/dictation/session/start", 400,
               "Drelva isn't allowed to use the microphone. Turn Drelva on in System Settings → Privacy & Security → "
               "Microphone, then try again.",
               kMac),
    not_driven("POST /api/dictation/session/start", 400, "This Mac's settings don't allow apps to use the microphone.",
               kMac),
    not_driven("POST /api/dictation/session/start", 400, "the microphone start failed: …", kModel),
    // Cloud sync.
    {"POST /api/sync/reconnect", 401, "invalid password", "/api/sync/reconnect", R"({"password": "wrong"})"},
    // MCP.
    {"POST /mcp", 401, "a Drelva access token is required", "/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})",
     Caller::None},
    {"POST /mcp", 401, "a Drelva access token is required", "/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})",
     Caller::Owner},
    {"POST /mcp", 503, kSwitchedOff, "/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", Caller::Owner,
     Send::Json, Server::Other},
    {"DELETE /api/mcp/connections/:id", 404, "connection not found", "/api/mcp/connections/{unknown}"},
    {"POST /api/mcp/tokens", 400, "name is required", "/api/mcp/tokens", R"({"name": " "})"},
    {"POST /api/mcp/clients/:id", 404, "unknown client: cursor", "/api/mcp/clients/cursor"},
    {"POST /api/mcp/clients/:id", 400,
     "{home}/.claude.json isn't valid JSON - fix or remove it first, Drelva won't overwrite it",
     "/api/mcp/clients/claude_code"},
    not_driven("POST /api/mcp/clients/:id", 403, "Permission denied", kRoot),
    {"DELETE /api/mcp/clients/:id", 404, "unknown client: cursor", "/api/mcp/clients/cursor"},
    {"DELETE /api/mcp/clients/:id", 400,
     "{home}/.claude.json isn't valid JSON - fix or remove it first, Drelva won't overwrite it",
     "/api/mcp/clients/claude_code"},
    not_driven("DELETE /api/mcp/clients/:id", 403, "Permission denied", kRoot),
};

// ---- the server ----

struct Sent {
  // Stays 0 until an answer is copied in, which no listed error has.
  int status = 0;
  // Text that isn't a JSON object with a string `error` is kept whole, so an unexpected page or
  // plain text shows up in the failure output.
  std::string message;  // the JSON `error`, or the body as it is
};

// The servers with the records the cases name. Outside services point at a closed port, so a
// call to one fails at once.
class ApiErrors : public ::testing::Test {
 protected:
  // Members are constructed in the order they are declared, and this order matters: the directory
  // first, then the environment that points to it, then the server that starts under that
  // environment. They are destroyed in reverse, so the server is gone before the variables are
  // restored.
  test::TempDir home;
  // Keeps the client configuration under test, .claude.json, away from the home directory of
  // whoever runs the tests.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // A refused connection is what draws messages such as "failed to download Ollama: …" without any
  // network access.
  test::ScopedEnv ollama_release{"DRELVA_OLLAMA_RELEASE_URL", "http://127.0.0.1:1"};
  test::ScopedEnv ollama_port{"DRELVA_OLLAMA_PORT", "1"};
  test::ScopedEnv web_search{"DRELVA_WEB_SEARCH_URL", "http://127.0.0.1:1/html/"};
  test::ScopedEnv openai{"DRELVA_OPENAI_BASE_URL", "http://127.0.0.1:1"};
  test::ScopedEnv speech{"DRELVA_SPEECH_MODEL_BASE_URL", "http://127.0.0.1:1/"};
  // An upper bound of two seconds for a provider that neither answers nor refuses, so a case can't
  // hang the whole table.
  test::ScopedEnv provider_time{"DRELVA_PROVIDER_TIMEOUT_MS", "2000"};
  // Moving this above the variables would start the server with the caller's own environment.
  test::TestServer srv;
  // Built in SetUp because it needs a registry with a demo workspace, which must be ready before
  // its server is constructed.
  std::unique_ptr<test::TestServer> other;
  // Maps a placeholder without its braces to its value, mostly a record's id. fill() reads it, so
  // an entry has to be set before the first text that uses it.
  std::map<std::string, std::string> names;
  // Has no entry for None and NotBearer. send() relies on that: a caller missing here gets no
  // bearer token.
  std::map<Caller, std::string> tokens;

  // Builds the accounts, then the records, then the second server. The order is a dependency:
  // made() needs the tokens, and fill() needs the ids of the records made before. It runs anew for
  // each test, so the changes one test makes don't reach the next. A fatal failure in it keeps the
  // test body from running.
  void SetUp() override {
    tokens[Caller::Owner] = srv.make_user("ada");
    tokens[Caller::Reader] = srv.make_user("cy");
    tokens[Caller::Stranger] = srv.make_user("bob");
    tokens[Caller::Guest] = srv.guest_token();
    // The token is issued while the account exists and the account is deleted below. The request
    // then carries a genuine token and fails on the missing account, with another message than
    // BadToken gets.
    tokens[Caller::Gone] = srv.make_user("gone");
    tokens[Caller::BadToken] = "not-a-token";
    names["owner_id"] = srv.user_id("ada");
    names["reader_id"] = srv.user_id("cy");
    // A well-formed id that belongs to no record, so a request fails because the record is missing
    // and not because the id can't be read.
    names["unknown"] = new_uuid();
    names["home"] = home.path().string();
    // Gives the owner an address that the duplicate-email cases can collide with: creating a user
    // with it gives 409, changing the reader's to it gives 500.
    sql("UPDATE users SET email = 'ada@example.com' WHERE username = 'ada'");
    // Has to come after the token was issued.
    sql("DELETE FROM users WHERE username = 'gone'");

    // From here each record is stored under the name its cases use. "Inner" below sits inside this
    // folder, which makes it non-empty for the delete case and gives the move case a descendant.
    names["folder"] = made("POST", "/api/folders", R"({"name": "Projects"})");
    names["child"] = made("POST", "/api/folders", fill(R"({"name": "Inner", "parent_id": "{folder}"})"));
    names["page"] = made("POST", fill("/api/folders/{folder}/pages"), R"({"name": "Roadmap"})");
    // This grant separates two messages: with read access a write is refused as "insufficient
    // access to this page", without any grant it is "no access to this page".
    made("PUT", fill("/api/pages/{page}/access/users/{reader_id}"), R"({"access_level": "read"})");
    // One widget of each kind the cases tell apart; "aichat" is stored under the shorter name
    // "chat". The doubled braces in the format string come out as single ones, so the first body
    // is {"name": "W", "widget_type": "text"}.
    for (const char* kind : {"text", "code", "website", "aichat"})
      names[kind == std::string("aichat") ? "chat" : kind] =
          made("POST", fill("/api/pages/{page}/widgets"), fmt::format(R"({{"name": "W", "widget_type": "{}"}})", kind));
    // Each of these chats is brought to a different point of failure. The plain "chat" above keeps
    // no provider at all, which is the case "no provider selected".
    for (const char* chat : {"anthropic_chat", "openai_chat", "local_chat"})
      names[chat] = made("POST", fill("/api/pages/{page}/widgets"), R"({"name": "Chat", "widget_type": "aichat"})");
    // No anthropic key is stored, so sending a message stops at the missing key.
    made("PUT", fill("/api/widgets/{anthropic_chat}/ai-chat/settings"), R"({"mode": "byok", "provider": "anthropic"})");
    made("PUT", fill("/api/widgets/{openai_chat}/ai-chat/settings"), R"({"mode": "byok", "provider": "openai"})");
    // With a key in place the openai chat gets as far as the network call, which the closed port
    // refuses: "request failed: …". The key's value doesn't matter.
    made("PUT", "/api/users/me/api-keys/openai", R"({"api_key": "sk-test"})");
    // No model is named here, and the settings are accepted with 200. The table's own request for
    // local mode names one and is answered with the failed download.
    made("PUT", fill("/api/widgets/{local_chat}/ai-chat/settings"), R"({"mode": "local"})");
    names["textless"] = made("POST", fill("/api/pages/{page}/widgets"), R"({"name": "T", "widget_type": "text"})");
    // Removes the text behind the API's back. The widget still exists, is a text widget and
    // belongs to the caller, so the earlier checks pass and the request ends at "text not found".
    sql("DELETE FROM texts WHERE widget_id = $1", names["textless"]);
    names["tag"] = made("POST", "/api/tags", R"({"name": "urgent"})");
    // A second tag whose name is taken, for the case that renames "urgent" to "later" and runs
    // into the unique constraint.
    made("POST", "/api/tags", R"({"name": "later"})");
    names["comment"] = made("POST", fill("/api/widgets/{text}/comments"), R"({"body": "hi"})");
    // Kept apart from the widget's comment, because the update route is expected to answer a
    // comment on a page with 404 even to its author.
    names["page_comment"] = made("POST", fill("/api/pages/{page}/comments"), R"({"body": "hi"})");
    // Belongs to the owner: the reader who tries to delete it is told that it doesn't exist. Its
    // name is also the one that " Weekly " collides with once the blanks are trimmed.
    names["template"] = made("POST", "/api/templates", R"({"name": "Weekly", "content": "x"})");
    names["team"] = made("POST", "/api/teams", R"({"name": "core"})");
    // Despite its name this folder is made by the owner; what makes it special is the page that
    // the Stranger adds further down. Deleting it by force, or duplicating it, then fails on
    // somebody else's page.
    names["bobs"] = made("POST", "/api/folders", R"({"name": "Bob's"})");
    // A chain of folders as long as folders may nest, and JSON one level deeper than data may.
    std::string parent;
    // Starts with an empty parent, stored as NULL, and hangs each new folder under the one before.
    // After the loop `parent` is the lowest of kMaxFolderDepth levels, so a folder created in,
    // moved to or copied to it would be one level too deep.
    for (std::size_t level = 1; level <= kMaxFolderDepth; ++level) {
      const std::string id = new_uuid();
      // Written straight to the table, which saves a request for each level. The third parameter
      // is used for both timestamps.
      sql("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ($1, 'Deep', $2, $3, $3)", id,
          parent.empty() ? std::optional<std::string>() : std::optional<std::string>(parent), now_rfc3339());
      parent = id;
    }
    names["deepest"] = parent;
    // 128 opening and 128 closing brackets, one level over the 127 that the message names.
    // Brackets need no escaping, so the text can be placed inside a JSON string as it is.
    names["too_deep"] = std::string(128, '[') + std::string(128, ']');
    // The page is private to its author as far as the owner is concerned: the cases expect "only
    // the page's creator can do this" and "no access to this page" for it.
    made("POST", fill("/api/folders/{bobs}/pages"), R"({"name": "Closed"})", Caller::Stranger);
    // Made by the guest, so the guest passes the access check on it and the request is refused for
    // the missing sign-in instead.
    names["guest_page"] = made("POST", fill("/api/folders/{folder}/pages"), R"({"name": "Mine"})", Caller::Guest);
    // 16-bit samples at 16 kHz: half a second, and more than a clip may hold.
    names["short_audio"] = base64_encode(std::vector<unsigned char>(16000, 0));
    // 16000 samples of 2 bytes for 31 seconds are 992,000 bytes before the encoding. All samples
    // are zero; the case is refused for its length and doesn't depend on the sound.
    names["long_audio"] = base64_encode(std::vector<unsigned char>(16000 * 2 * 31, 0));
    // The text breaks off after the brace and can't be parsed. Both client routes must then refuse
    // with 400, and the message contains the full path, which is why {home} is one of the names.
    test::write_text(home.path() / ".claude.json", "{not json");

    test::TestServerOptions demo;
    std::string id = new_uuid();
    demo.registry = default_registry();
    demo.registry->workspaces.push_back(WorkspaceEntry{id, "Demo: tour", now_rfc3339(), "tour"});
    // The demo has to be the active workspace when the server starts; its writes are then answered
    // with the read-only message.
    demo.registry->active = id;
    other = std::make_unique<test::TestServer>(demo);
    // The two changes go through the database directly. They leave the connector switched off, for
    // the 503 of "POST /mcp", and no guest account, for the 404 of the guest sign-in.
    auto conn = other->pool().get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(db::exec(conn->db(), "UPDATE mcp_settings SET enabled = 0").has_value());
    ASSERT_TRUE(db::exec(conn->db(), "DELETE FROM users WHERE username = 'guest'").has_value());
  }

  // The arguments are bound to $1, $2 and so on. The assertions need a function that returns
  // nothing, and they leave just this helper: a failed statement is recorded as a fatal failure,
  // but the caller carries on with its next line.
  template <typename... A>
  void sql(std::string_view statement, const A&... args) {
    auto conn = srv.pool().get();
    ASSERT_TRUE(conn.has_value());
    auto done = db::exec(conn->db(), statement, args...);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }

  // `text` with each {name} replaced by the fixture's value.
  std::string fill(std::string text) {
    // Replaces all occurrences of each name. The key includes both braces, so {page} doesn't touch
    // {page_comment}. The search goes on behind the inserted value and not inside it, so a value
    // that contained its own placeholder couldn't make the loop endless.
    for (const auto& [name, value] : names) {
      const std::string key = "{" + name + "}";
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    std::smatch left;
    // Reports a placeholder that has no record, such as a misspelt name or one used before it was
    // set. JSON doesn't trigger it: in {"name": 1} a quote follows the brace, and {} has no
    // letters inside.
    if (std::regex_search(text, left, std::regex(R"(\{[a-z_]+\})"))) ADD_FAILURE() << "no record " << left[0];
    return text;
  }

  // Fills the names in the body but takes the target as it is, so callers pass a target that is
  // already filled.
  test::TestResponse send(test::TestServer& server, const std::string& method, const std::string& target,
                          const char* body, Caller caller, Send how) {
    test::Headers headers;
    // Three outcomes: another scheme for NotBearer, a bearer token for callers that have one, and
    // no header for None. The count() check matters, because indexing the map with None would add
    // an empty entry and send an empty token.
    if (caller == Caller::NotBearer)
      headers.emplace_back("Authorization", "Basic YWRhOnB3");
    else if (tokens.count(caller))
      headers.emplace_back("Authorization", "Bearer " + tokens[caller]);
    // These headers are added to an otherwise valid request of the owner, so the refusal can be
    // put down to them alone.
    if (how == Send::ForeignOrigin) headers.emplace_back("Origin", "https://pages.example");
    if (how == Send::ForeignHost) headers.emplace_back("Host", "drelva.example:4000");
    std::string text = body ? fill(body) : "";
    // 2097152 letters are exactly 2 MiB, and the JSON around them adds 12 bytes. The body would
    // otherwise be acceptable: it parses and holds the required name.
    if (how == Send::Big) text = R"({"name": ")" + std::string(2097152, 'a') + R"("})";
    if (how == Send::TinyValues) {
      // Each added element is 8 bytes, so the body ends up with about 250,000 tiny objects. It
      // stops near 2,000,000 bytes, below the size that Big sends, so the refusal comes from the
      // number of values and not from the length. The required `name` is present and the array is
      // closed below, which keeps the JSON valid.
      text = R"({"name": "A", "notes": [{"a":0})";
      while (text.size() < 2'000'000) text += R"(,{"a":0})";
      text += "]}";
    }
    // The generated bodies have to be named here because their rows pass a null body. Without the
    // header they would be refused with 415 before their size mattered. NoType wins over the rest,
    // and a request without a body carries no Content-Type.
    if ((body || how == Send::Big || how == Send::TinyValues) && how != Send::NoType)
      headers.emplace_back("Content-Type", "application/json");
    return server.request(method, target, text, headers);
  }

  // Makes a record through the API and answers its id.
  std::string made(const std::string& method, const std::string& target, const std::string& body,
                   Caller caller = Caller::Owner) {
    // The target must be filled by the caller, while the body may still hold names. The caller
    // decides who owns the new record, which several access cases build on.
    auto reply = send(srv, method, target, body.c_str(), caller, Send::Json);
    // Not fatal: the set-up goes on after a failed request, and the message names the request that
    // failed.
    EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
    auto json = reply.json();
    // Replies without an id, as some updates may give, yield an empty string; the set-up ignores
    // the result of those calls.
    return json.is_object() && json.contains("id") ? json["id"].get<std::string>() : "";
  }

  // Sends a row's request to the server it names and reduces the reply to what the reference
  // describes. The row must have a target, so callers sort out undriven rows first. The expected
  // status and message aren't looked at here.
  Sent answer(const Case& c) {
    test::TestServer& server = c.server == Server::Other ? *other : srv;
    // Takes the characters before the first space: "PATCH /api/pages/:id/move" gives "PATCH".
    std::string method(c.route, std::string_view(c.route).find(' '));
    auto reply = send(server, method, fill(c.target), c.body, c.caller, c.send);
    // Begins with the raw body and replaces it only if the reply says it is JSON, parses, and is
    // an object with a string `error`. Any other shape is left visible and then fails the
    // comparison.
    Sent sent{reply.status, reply.body};
    if (reply.header("content-type").value_or("").starts_with("application/json")) {
      auto parsed = parse_ojson_strict(reply.body);
      if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
        sent.message = (*parsed)["error"].get<std::string>();
    }
    return sent;
  }
};

// Checks the table in both directions: a row must be listed in the reference, and the server must
// answer it as the row says. An undriven row gets the first check alone. Mismatches are collected
// over the whole table, while a row that is itself malformed ends the test at once.
TEST_F(ApiErrors, EveryCaseIsAnsweredAsTheReferenceSays) {
  const Reference ref = read_reference();
  // An empty list means that the document wasn't found or its chapter was renamed; stopping here
  // gives one clear failure instead of one for each row.
  ASSERT_FALSE(ref.common.empty());
  std::set<std::string> routes;
  // Spelled the same way as Case::route, so a typing error in a row is reported as a missing route
  // and not as a puzzling 404.
  for (const auto& row : routes::route_table()) routes.insert(std::string(row.method) + " " + row.path);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.status) + " " + c.message);
    ASSERT_TRUE(routes.count(c.route)) << "no such route";
    // Compares two truth values: a driven row has a target and no reason, an undriven one the
    // reverse. Both or neither is an error in the table.
    ASSERT_NE(c.target == nullptr, c.why == nullptr) << "a case is driven or says why it is not";
    if (!c.target) {
      // An ellipsis in the row's message is matched by the one in the reference, since the
      // wildcard accepts any text, the ellipsis itself included.
      EXPECT_TRUE(listed_for(ref, c.route, c.status, c.message)) << "not in the route's section";
      continue;
    }
    // Filled once and used for both checks. In "widget {unknown} does not belong to page {page}"
    // the ids are new on each run, so the reference can match such a message only with wildcards
    // where the ids stand.
    const std::string expected = fill(c.message);
    EXPECT_TRUE(listed_for(ref, c.route, c.status, expected)) << "not in the route's section";
    auto sent = answer(c);
    EXPECT_EQ(sent.status, c.status) << sent.message;
    // Here the row is the pattern and the answer is the text, so a row may leave open what differs
    // between machines but has to fix the rest.
    EXPECT_TRUE(fits(expected, sent.message)) << sent.message;
  }
}

// The reverse of the test above: it starts from the reference and looks for rows. It sends none of
// the cases; it fails when an error is documented and the table has neither a request nor a reason
// for it.
TEST_F(ApiErrors, EveryListedErrorHasACase) {
  const Reference ref = read_reference();
  // An empty route means a common rule, which a row on any route can cover. An error from a
  // route's own section needs a row on that very route, even if another route answers with the
  // same text.
  auto covered = [&](const std::string& route, const Listed& listed) {
    for (const auto& c : kCases) {
      if (c.status != listed.status || (!route.empty() && route != c.route)) continue;
      // Driven messages are filled first, because the reference can't know the ids. Undriven ones
      // are compared as they stand.
      if (fits(listed.message, c.target ? fill(c.message) : c.message)) return true;
    }
    return false;
  };
  for (const auto& listed : ref.common)
    EXPECT_TRUE(covered("", listed)) << "common rules: " << listed.status << " \"" << listed.message << "\"";
  for (const auto& [route, errors] : ref.routes)
    for (const auto& listed : errors)
      EXPECT_TRUE(covered(route, listed)) << route << ": " << listed.status << " \"" << listed.message << "\"";
}

// A route's path with each parameter a record of the fixture: `:id` the record of the path's
// resource, the others by their name; unknown ids where there is none.
std::string with_records(std::string_view path) {
  // Keyed by the path segment before ":id", so "/api/widgets/:id" gets the text widget. Models and
  // clients aren't records of the fixture and get fixed ids instead of placeholders.
  static const std::map<std::string_view, std::string_view> by_resource = {
      {"folders", "{folder}"},     {"pages", "{page}"}, {"widgets", "{text}"},
      {"comments", "{comment}"},   {"tags", "{tag}"},   {"teams", "{team}"},
      {"templates", "{template}"}, {"models", "base"},  {"clients", "claude_code"}};
  // Keyed by the parameter's name without the colon, for parameters that say themselves what they
  // are.
  static const std::map<std::string_view, std::string_view> by_name = {
      {"provider", "openai"}, {"user_id", "{reader_id}"}, {"team_id", "{team}"}, {"tag_id", "{tag}"}};
  std::string out;
  std::string_view previous;
  // Walks the segments between slashes, starting behind the leading one: "/api/pages/:id/tags"
  // becomes "/api/pages/{page}/tags". The inclusive bound keeps a path that ends in a slash as it
  // is, with an empty last segment.
  for (size_t start = 1; start <= path.size();) {
    // Behind the last slash find() gives npos, which is cut down to the path's length.
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    out += '/';
    if (!segment.starts_with(':')) {
      out += segment;
    } else {
      auto resource = by_resource.find(previous);
      auto named = by_name.find(segment.substr(1));
      // The resource comes first and counts for ":id" alone, then the parameter's name.
      // "/api/pages/:id/access/users/:user_id" thus gets {page} and {reader_id}. In
      // "/api/users/:id" neither table helps and the id stays unknown. The result still holds
      // placeholders, which answer() fills.
      out += segment == ":id" && resource != by_resource.end() ? resource->second
             : named != by_name.end()                          ? named->second
                                                               : "{unknown}";
    }
    // Stored as written in the route and not as replaced, so the lookup above sees the resource's
    // name.
    previous = segment;
    start = end + 1;
  }
  return out;
}

// Every route, once with unknown ids as the owner and once with the fixture's records as an
// account with no access to them, with an empty body: whatever it answers is listed.
TEST_F(ApiErrors, EveryRouteAnswersOnlyWhatItsSectionLists) {
  const Reference ref = read_reference();
  // The two passes reach different refusals: unknown ids mostly lead to missing records, while
  // real ids sent by the Stranger lead to the access checks. Together they can bring out answers
  // that nobody wrote a row for.
  for (Caller caller : {Caller::Owner, Caller::Stranger}) {
    for (const auto& row : routes::route_table()) {
      const std::string route = std::string(row.method) + " " + row.path;
      SCOPED_TRACE(route + (caller == Caller::Owner ? " (unknown ids)" : " (no access)"));
      // Each parameter is replaced, whatever its name, so "/api/users/me/api-keys/:provider" is
      // asked with an id in place of a provider.
      const std::string target = caller == Caller::Owner
                                     ? std::regex_replace(std::string(row.path), std::regex(":[a-z_]+"), "{unknown}")
                                     : with_records(row.path);
      // An empty object gets past the checks of Content-Type and syntax, so routes with required
      // fields go on to report the first one missing.
      const bool has_body = std::string_view(row.method) != "GET" && std::string_view(row.method) != "DELETE";
      // Status and message are placeholders that answer() doesn't read. The row keeps bare
      // pointers into `route` and `target`, which is fine as long as both strings live until the
      // end of this round.
      const Case probe{route.c_str(), 0, "", target.c_str(), has_body ? "{}" : nullptr, caller};
      auto sent = answer(probe);
      // Some requests succeed, as an empty object is enough for them; only refusals have to be
      // documented.
      if (sent.status < 400) continue;
      auto reply_status = ref.reply_status.find(route);
      // A documented reply that is itself an error has no quoted message to compare, so its status
      // is enough. Another error status from the same route still has to be listed.
      if (reply_status != ref.reply_status.end() && reply_status->second == sent.status) continue;
      // A failure here means that the server gives an answer the reference doesn't mention; the
      // output has the status and text needed for the missing entry.
      EXPECT_TRUE(listed_for(ref, route, sent.status, sent.message)) << sent.status << " \"" << sent.message << "\"";
    }
  }
}

}  // namespace
