/*
 * Answers the account API from memory. The stub server passes each request to handle(), which
 * first looks for a scripted reply for the path and otherwise runs the built-in route against the
 * accounts and tokens. Tests prepare and inspect that state from their own thread while requests
 * arrive on the stub's side, so one mutex guards it. Functions ending in _locked expect the caller
 * to hold that mutex and must not call the public methods that take it. Requests are recorded by
 * the stub, not here, so requests_to() and bodies_to() read them without the mutex.
 */
#include "support/cloud_account_server.h"

#include <algorithm>
#include <cctype>

namespace drelva::test {

namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes one query name or value: '+' becomes a space and %XX the byte with that hex value, so
// "a%3D1" gives "a=1". A '%' with fewer than two characters after it is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and at the first '=' before decoding, so escaped separators stay inside their
// value: "?mode=desktop&return_to=x%3Fa%3D1" gives mode "desktop" and return_to "x?a=1". A part
// without '=' is skipped, and of a repeated name the last value holds.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) out[percent_decode(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

ojson error_json(const std::string& message, const std::string& code) {
  ojson o = ojson::object();
  o["error"] = message;
  o["code"] = code;
  return o;
}

// A missing member, one that is not a string, and a body that is not an object all read as "", so
// the routes need no checks of their own before comparing.
std::string str(const ojson& body, const char* name) {
  if (body.is_object() && body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
  return "";
}

}  // namespace

// The handler captures this and may be called as soon as the stub runs. stub_ is the last member
// declared, so the state handle() uses is built before it and destroyed after it; keep it last.
CloudAccountServer::CloudAccountServer() : stub_([this](const StubRequest& r) { return handle(r); }) {}

StubResponse CloudAccountServer::json_reply(int status, const ojson& body) {
  StubResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

void CloudAccountServer::add_account(const std::string& username, const std::optional<std::string>& email,
                                     const std::string& password, bool verified) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(Account{username, email, password, verified});
}

std::optional<std::string> CloudAccountServer::password_of(const std::string& username) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : accounts_)
    if (a.username == username) return a.password;
  return std::nullopt;
}

std::string CloudAccountServer::issue_token(const std::string& username) {
  std::lock_guard lock(mutex_);
  return issue_locked(username);
}

bool CloudAccountServer::token_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return tokens_.count(token) > 0;
}

// Replaces an earlier script for the same path, including its remaining count.
void CloudAccountServer::script(const std::string& path, StubResponse reply, int times) {
  std::lock_guard lock(mutex_);
  scripts_[path] = Script{std::move(reply), times};
}

void CloudAccountServer::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void CloudAccountServer::set_google(bool enabled, std::optional<std::string> username) {
  std::lock_guard lock(mutex_);
  google_enabled_ = enabled;
  google_user_ = std::move(username);
}

std::vector<StubRequest> CloudAccountServer::requests_to(const std::string& path) const {
  std::vector<StubRequest> out;
  for (auto& r : stub_.requests())
    if (path_of(r.target) == path) out.push_back(r);
  return out;
}

std::vector<ojson> CloudAccountServer::bodies_to(const std::string& path) const {
  std::vector<ojson> out;
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
  // results stay in step with requests_to().
  for (auto& r : requests_to(path)) out.push_back(ojson::parse(r.body, nullptr, false));
  return out;
}

CloudAccountServer::Account* CloudAccountServer::find_locked(const std::string& typed) {
  std::string login = typed;
  while (!login.empty() && login.front() == ' ') login.erase(login.begin());
  while (!login.empty() && login.back() == ' ') login.pop_back();
  for (auto& a : accounts_)
    if (a.username == login || (a.email && lower(*a.email) == lower(login))) return &a;
  return nullptr;
}

std::string CloudAccountServer::issue_locked(const std::string& username) {
  // The counter keeps tokens distinct even for one user: the first for ann is cloud-token-1-ann.
  // Earlier tokens stay valid.
  std::string token = "cloud-token-" + std::to_string(next_token_++) + "-" + username;
  tokens_[token] = username;
  return token;
}

std::optional<std::string> CloudAccountServer::bearer_user_locked(const StubRequest& r) const {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
  // "Bearer " is 7 characters long; the rest must be a token issued here.
  auto t = tokens_.find(it->second.substr(7));
  if (t == tokens_.end()) return std::nullopt;
  return t->second;
}

StubResponse CloudAccountServer::handle(const StubRequest& r) {
  const std::string path = path_of(r.target);
  // Held for the whole request, so a test sees the state before or after a request, never halfway.
  // Hence issue_locked below and not issue_token, which would lock again.
  std::lock_guard lock(mutex_);
  if (auto s = scripts_.find(path); s != scripts_.end()) {
    // Copied first because the next line may erase the script. With times 1 the count drops to 0
    // and the script goes, so the following request gets the built-in answer; -1 is never counted
    // down.
    StubResponse reply = s->second.reply;
    if (s->second.times > 0 && --s->second.times == 0) scripts_.erase(s);
    return reply;
  }
  // An empty body counts as {}. Text that does not parse gives a discarded value, whose members
  // str() reads as "".
  ojson body = ojson::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
  auto token_reply = [&](const std::string& username) {
    ojson o = ojson::object();
    o["token"] = issue_locked(username);
    return json_reply(200, o);
  };
  auto bad_code = [] { return json_reply(400, error_json("that code isn't right", "invalid_code")); };

  if (r.method == "POST" && path == "/auth/login") {
    Account* a = find_locked(str(body, "username"));
    // An unknown account and a wrong password get the same reply. The verified check comes after,
    // so only someone with the right password learns that the e-mail is unconfirmed.
    if (!a || a->password != str(body, "password"))
      return json_reply(401, error_json("wrong e-mail or password", "invalid_credentials"));
    if (!a->verified) return json_reply(403, error_json("confirm your e-mail first", "email_not_verified"));
    return token_reply(a->username);
  }
  if (r.method == "GET" && path == "/auth/me") {
    auto user = bearer_user_locked(r);
    if (!user) return json_reply(401, error_json("not signed in", "unauthorized"));
    // issue_token() accepts a name without an account, so a may be null here; the reply then has
    // the username alone.
    Account* a = find_locked(*user);
    ojson o = ojson::object();
    o["username"] = *user;
    if (a && a->email) o["email"] = *a->email;
    return json_reply(200, o);
  }
  if (r.method == "POST" && path == "/auth/renew") {
    auto user = bearer_user_locked(r);
    if (!user) return json_reply(401, error_json("not signed in", "unauthorized"));
    return token_reply(*user);
  }
  if (r.method == "POST" && path == "/auth/register") {
    std::string email = lower(str(body, "email"));
    if (find_locked(email)) return json_reply(409, error_json("that e-mail is already registered", "email_taken"));
    accounts_.push_back(Account{email.substr(0, email.find('@')), email, str(body, "password"), false});
    ojson o = ojson::object();
    o["email"] = email;
    o["verification"] = "sent";
    return json_reply(201, o);
  }
  if (r.method == "POST" && path == "/auth/verify-email") {
    Account* a = find_locked(str(body, "email"));
    if (!a || str(body, "code") != kCode) return bad_code();
    a->verified = true;
    return token_reply(a->username);
  }
  // These three store nothing and answer alike for known and unknown addresses: the code is always
  // kCode, so there is none to remember.
  if (r.method == "POST" &&
      (path == "/auth/resend-verification" || path == "/auth/login-code/request" ||
       path == "/auth/password-reset/request")) {
    ojson o = ojson::object();
    o["sent"] = true;
    return json_reply(200, o);
  }
  if (r.method == "POST" && path == "/auth/login-code/verify") {
    Account* a = find_locked(str(body, "email"));
    if (!a || str(body, "code") != kCode) return bad_code();
    return token_reply(a->username);
  }
  if (r.method == "POST" && path == "/auth/password-reset/confirm") {
    Account* a = find_locked(str(body, "email"));
    if (!a || str(body, "code") != kCode) return bad_code();
    a->password = str(body, "password");
    return token_reply(a->username);
  }
  if (r.method == "POST" && path == "/auth/change-password") {
    auto user = bearer_user_locked(r);
    Account* a = user ? find_locked(*user) : nullptr;
    if (!a) return json_reply(401, error_json("not signed in", "unauthorized"));
    if (a->password != str(body, "current_password"))
      return json_reply(401, error_json("wrong password", "invalid_credentials"));
    // Counts bytes: seven are refused, eight pass. The current password is checked first, so a
    // wrong one gives 401 even when the new one is too short.
    if (str(body, "new_password").size() < 8)
      return json_reply(400, error_json("use at least 8 characters", "password_too_short"));
    a->password = str(body, "new_password");
    ojson o = ojson::object();
    o["changed"] = true;
    return json_reply(200, o);
  }
  if (r.method == "GET" && path == "/auth/google/config") {
    ojson o = ojson::object();
    o["enabled"] = google_enabled_;
    return json_reply(200, o);
  }
  if (r.method == "GET" && path == "/auth/google/start") {
    auto q = query_of(r.target);
    // A missing parameter is created as "" by operator[], so it fails this check too.
    if (q["mode"] != "desktop" || q["return_to"].empty())
      return json_reply(400, error_json("bad start request", "bad_request"));
    // The outcome is appended with '&', so return_to has to carry a query already: "x?a=1" becomes
    // "x?a=1&token=...".
    std::string back = q["return_to"] + "&";
    if (google_user_) back += "token=" + issue_locked(*google_user_);
    else back += "error=access_denied";
    StubResponse redirect;
    redirect.status = 302;
    redirect.content_type = "text/html";
    redirect.headers["Location"] = back;
    return redirect;
  }
  return json_reply(404, error_json("no such route", "not_found"));
}

}  // namespace drelva::test
