/*
 * Relays account requests to the cloud and turns a confirmed cloud sign-in into a local user with
 * a locally signed token. E-mail verification, code sign-in and password reset post through
 * cloud_auth_request and hand its reply to adopt_cloud_account, where a Google completion that
 * brings a token ends up too. Two maps in AppState, each behind its own mutex, carry state from
 * one request to the next: registration leaves a password for verification to pick up, and the
 * Google start leaves a nonce entry that completion resolves and polling collects. Neither mutex
 * is held during a cloud call, so a slow cloud doesn't block requests that only need a map.
 */
#include "routes/cloud_auth.h"

#include <algorithm>
#include <memory>
#include <new>

#include <curl/curl.h>

#include "accounts/users.h"
#include "auth/password.h"
#include "auth/tokens.h"
#include "cloud/client.h"
#include "cloud/sessions.h"
#include "base/log.h"
#include "domain/records.h"
#include "routes/auth.h"
#include "domain/state.h"
#include "util/ids.h"
#include "util/json_words.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

using accounts::kGuestName;

// Drops entries older than the lifetime, then the oldest ones until there is room for one more.
template <typename Map>
void prune_pending(Map& map) {
  // The caller must hold the map's mutex. It should also erase the key it is about to insert
  // beforehand, so that replacing an entry in a full map doesn't push out an unrelated one.
  auto now = std::chrono::steady_clock::now();
  std::erase_if(map, [&](const auto& kv) { return now - kv.second.created >= kPendingLifetime; });
  // Stops one below the cap: with 1000 live entries the oldest goes, 999 stay, and the caller's
  // insert brings the map back to 1000. The map can't be empty here because the cap is above zero,
  // so min_element always finds an entry.
  while (map.size() >= kPendingCap) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    map.erase(oldest);
  }
}

// Uses the same >= test as prune_pending, so an entry exactly one hour old counts as gone in both.
// Lookups need their own check because pruning runs only before an insert. The steady clock keeps
// ages right when the system time is changed.
template <typename Entry>
bool expired(const Entry& e) {
  return std::chrono::steady_clock::now() - e.created >= kPendingLifetime;
}


// Decides whether a cloud status may be passed on as this server's own. Callers answer 502 for
// anything outside the range, so a 0 or a 999 becomes 502 while a 404 stays 404.
bool valid_status(long s) { return s >= 100 && s <= 599; }


// Relays an e-mail-only body and answers the cloud's JSON.
Result<http::Response> relay_email(http::Ctx& ctx, std::string_view cloud_path) {
  auto email = TRY(http::body<std::string>(ctx.req, [](http::BodyReader& r) { return r.req_string("email"); }));
  ojson body = ojson::object();
  body["email"] = email;
  // Whichever 2xx the cloud used, the client gets 200; a failure leaves through TRY with the
  // status cloud_auth_request chose.
  return http::Response::json(TRY(cloud_auth_request(ctx.st(), cloud_path, body)), 200);
}

struct EmailCode {
  std::string email, code;
  std::optional<std::int64_t> remember_days;
};

Result<EmailCode> read_email_code(const http::Request& req) {
  return http::body<EmailCode>(req, [](http::BodyReader& r) {
    EmailCode b;
    b.email = r.req_string("email");
    b.code = r.req_string("code");
    b.remember_days = r.opt_i64("remember_days");
    return b;
  });
}

// The key remember_days is always sent, as null when the client gave none, so the cloud sees the
// same three members each time.
ojson email_code_body(const EmailCode& b) {
  ojson o = ojson::object();
  o["email"] = b.email;
  o["code"] = b.code;
  o["remember_days"] = json_or_null(b.remember_days);
  return o;
}

http::Response html_page(std::string body) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The local completion address the cloud sends the browser back to. The port is the one this
// server listens on: the router only lets through a Host of 127.0.0.1 or localhost with the
// bound port, so that Host names it (4000 in the application).
std::string completion_address(const http::Request& req, const std::string& nonce) {
  // The default stays in place when the Host header is missing, has no port, or has something
  // other than one to five digits after the colon. "localhost:5123" gives 5123, while "localhost:"
  // and "localhost:12ab" give 4000.
  std::string port = "4000";
  if (auto host = req.header("host")) {
    for (std::string_view prefix : {"127.0.0.1:", "localhost:"}) {
      if (host->starts_with(prefix)) {
        auto digits = host->substr(prefix.size());
        if (!digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          port = std::string(digits);
      }
    }
  }
  return "http://127.0.0.1:" + port + "/api/auth/google/desktop-complete?nonce=" + nonce;
}

// Builds base + "/auth/google/start" with the two query pairs, or the URL parser's error text.
std::expected<std::string, std::string> google_start_url(const std::string& base, const std::string& return_to) {
  CURLU* u = curl_url();
  if (!u) throw std::bad_alloc();  // the request's out-of-memory answer, not an address's error
  // The path is joined by plain concatenation, so a base ending in a slash yields a double slash
  // before "auth".
  std::string target = base + "/auth/google/start";
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, target.c_str(), 0);
  std::string out;
  bool has_query = false;
  if (rc == CURLUE_OK) {
    // The parsed address without its fragment; the pairs are appended here so that their
    // percent-encoding stays as written.
    char* fragment = nullptr;
    // A fragment has to go before the pairs are appended: text added after a "#" would belong to
    // the fragment and never be sent to the server.
    if (curl_url_get(u, CURLUPART_FRAGMENT, &fragment, 0) == CURLUE_OK) {
      curl_free(fragment);
      curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    }
    char* query = nullptr;
    // An existing non-empty query decides the joining character further down: "&" continues it,
    // "?" starts a new one.
    if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
      has_query = query && *query;
      curl_free(query);
    }
    char* full = nullptr;
    rc = curl_url_get(u, CURLUPART_URL, &full, 0);
    if (rc == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  // The handle is released before the throw and the returns below, so no outcome leaks it. `out`
  // is already a copy of curl's string by then.
  curl_url_cleanup(u);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  out += has_query ? "&" : "?";
  // return_to is itself an address with "?" and "=" in it. Encoding it keeps its nonce pair inside
  // this one value instead of becoming a parameter of the cloud's own address.
  out += "mode=desktop&return_to=" + form_encode(return_to);
  return out;
}

struct GoogleQuery {
  std::string nonce;
  std::optional<std::string> token;
  std::optional<std::string> error;
};

// Completion passes with_outcome as true to read token and error as well; polling passes false,
// and then those two are ignored like any unknown key, even when repeated. The nonce is required
// in both cases, though an empty one counts as given and simply has to match an entry later.
Result<GoogleQuery> read_google_query(const http::Request& req, bool with_outcome) {
  GoogleQuery q;
  bool have_nonce = false;
  for (auto& [k, v] : TRY(http::query_pairs(req.query, "invalid query string"))) {
    std::optional<std::string>* slot = nullptr;
    if (k == "nonce") {
      if (have_nonce) return fail(http::query_failure("duplicate field `nonce`"));
      have_nonce = true;
      q.nonce = v;
      continue;
    }
    if (!with_outcome) continue;
    if (k == "token") slot = &q.token;
    else if (k == "error") slot = &q.error;
    if (!slot) continue;
    // Tests whether the optional holds a value, not whether the text is empty, so "token=&token=x"
    // is refused as a duplicate.
    if (*slot) return fail(http::query_failure("duplicate field `" + k + "`"));
    *slot = v;
  }
  if (!have_nonce) return fail(http::query_failure("missing field `nonce`"));
  return q;
}

}  // namespace

std::optional<std::int64_t> optional_remember_days(const http::Request& req) {
  auto body = http::request_json(req);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("remember_days");
  // is_number_integer is true for signed and unsigned values alike, but not for 7.0, "7" or true,
  // which therefore count as none.
  if (it == body->end() || !it->is_number_integer()) return std::nullopt;
  // JSON integers above INT64_MAX are held as unsigned and would wrap to a negative number in the
  // conversion below: 9223372036854775808 gives none instead.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}


Result<ojson> cloud_auth_request(const AppState& st, std::string_view path, const ojson& body) {
  auto base = cloud::base_url(st);
  if (!base) return fail(cloud::not_configured());
  // The empty first option means that no token is sent. Calls that need one, such as /auth/me and
  // /auth/change-password, use cloud::get or cloud::post_json directly.
  auto reply = cloud::post_json(*base + std::string(path), body, cloud::CallOptions{std::nullopt, cloud::request_timeout()});
  // An empty reply means that the call itself failed. An HTTP error status is still a reply and is
  // handled below, where the cloud's body is relayed with it.
  if (!reply) {
    log::warn(log::kAuth, "cloud request {} failed: {}", path, reply.error());
    return fail(cloud::unreachable());
  }
  ojson value = cloud::body_or_empty(reply->body);
  if (cloud::is_success(reply->status)) return value;
  return fail(AppError::relayed(valid_status(reply->status) ? static_cast<int>(reply->status) : 502, std::move(value)));
}

// A member of the wrong type is treated like a missing one: {"token": 5}, {} and a reply that is
// an array all end in the same error.
Result<std::string> cloud_field(const ojson& reply, std::string_view name) {
  if (reply.is_object()) {
    auto it = reply.find(std::string(name));
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(AppError::internal("cloud response is missing `" + std::string(name) + "`"));
}

// The steps run from checking to storing: nothing local is written until the cloud has accepted
// the token and named the account. The user must exist before the session is saved, because the
// session is filed under user.id, and the returned token is signed here with the local secret, so
// the cloud's token isn't part of the reply.
Result<ojson> adopt_cloud_account(std::optional<std::int64_t> remember_days, const AppState& st,
                                  const ojson& cloud_reply, const std::optional<std::string>& password) {
  auto cloud_token = TRY(cloud_field(cloud_reply, "token"));

  auto base = cloud::base_url(st);
  if (!base) return fail(cloud::not_configured());
  // The account's name and e-mail are taken from this answer, not from cloud_reply, of which only
  // the token is used.
  auto me = cloud::get(*base + "/auth/me", cloud::CallOptions{cloud_token, cloud::request_timeout()});
  if (!me) {
    log::warn(log::kAuth, "cloud request {} failed: {}", "/auth/me", me.error());
    return fail(cloud::unreachable());
  }
  // Any status outside 2xx ends here as unauthorized, a 500 as much as a 401; the cloud's status
  // and body aren't relayed.
  if (!cloud::is_success(me->status)) return fail(AppError::unauthorized("the cloud rejected the sign-in"));
  auto who = TRY_MAP(parse_ojson_strict(me->body), [&](const JsonParseError& error) {
    return AppError::internal("the cloud server's account reply " + json_fault_words(me->body, error));
  });
  auto username = TRY(cloud_field(who, "username"));
  // The e-mail is optional, unlike the username: if it is missing or not a string, the local user
  // is looked up by username alone.
  std::optional<std::string> email;
  if (who.is_object())
    if (auto it = who.find("email"); it != who.end() && it->is_string()) email = it->get<std::string>();

  auto local = TRY(accounts::find_user_by_login(
      st, username, email ? std::optional<std::string_view>(*email) : std::optional<std::string_view>()));
  auto user = TRY(accounts::adopt_cloud_user(st, local, username, email, password));

  cloud::save_cloud_session(st, remember_days, user.id, cloud_token);

  auto token = TRY(create_token(st.jwt_secret, user.id, user.username, remember_days));
  ojson o = ojson::object();
  o["token"] = token;
  o["username"] = user.username;
  return o;
}

std::string google_complete_page(std::string_view heading, std::string_view text) {
  // Both texts are escaped because the text can be an error taken from the query string or from
  // the cloud. Apostrophes may stay as they are, since the texts stand between tags and not inside
  // an attribute.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Drelva</title></head>"
         "<body style=\"font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
         "justify-content:center;height:90vh;color:#1f2933\"><div style=\"text-align:center\"><h2>" +
         html_escape(heading, Apostrophe::Keep) + "</h2><p>" + html_escape(text, Apostrophe::Keep) + "</p></div></body></html>";
}

// ---- relayed account routes ----

Result<http::Response> register_handler(http::Ctx& ctx) {
  struct Body {
    std::string email, password;
  };
  auto body = TRY(http::body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.email = r.req_string("email");
    b.password = r.req_string("password");
    return b;
  }));
  const AppState& st = ctx.st();
  ojson out = ojson::object();
  out["email"] = body.email;
  out["password"] = body.password;
  auto reply = TRY(cloud_auth_request(st, "/auth/register", out));
  if (reply.is_object())
    if (auto it = reply.find("email"); it != reply.end() && it->is_string()) {
      PendingRegistration entry;
      entry.email = it->get<std::string>();
      entry.password = body.password;
      std::lock_guard lock(st.pending_registrations_mutex);
      // Removing an earlier attempt for the same address first frees its place, so registering
      // again at the cap evicts nobody else. The newer password wins.
      st.pending_registrations.erase(entry.email);
      prune_pending(st.pending_registrations);
      std::string key = entry.email;
      st.pending_registrations[key] = std::move(entry);
    }
  return http::Response::json(reply, 200);
}

Result<http::Response> verify_email_handler(http::Ctx& ctx) {
  auto body = TRY(read_email_code(ctx.req));
  const AppState& st = ctx.st();
  // The cloud must accept the code before the kept password is touched; a wrong code leaves the
  // entry for another try.
  auto reply = TRY(cloud_auth_request(st, "/auth/verify-email", email_code_body(body)));

  std::optional<std::string> password;
  {
    // Keys hold the cloud's spelling, so both sides are trimmed and lowercased and the whole map
    // is walked instead of using find. Every matching entry is removed, expired or not, but only a
    // live one supplies the password.
    std::string wanted = unicode_lower(trim_ws(body.email));
    std::lock_guard lock(st.pending_registrations_mutex);
    for (auto it = st.pending_registrations.begin(); it != st.pending_registrations.end();) {
      if (unicode_lower(trim_ws(it->first)) == wanted) {
        if (!expired(it->second)) password = it->second.password;
        it = st.pending_registrations.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The lock is released by now, as adoption makes a cloud call of its own. If no password was
  // found, the account is still adopted, with none passed on.
  return http::Response::json(TRY(adopt_cloud_account(body.remember_days, st, reply, password)));
}

Result<http::Response> resend_verification_handler(http::Ctx& ctx) {
  return relay_email(ctx, "/auth/resend-verification");
}
Result<http::Response> login_code_request_handler(http::Ctx& ctx) { return relay_email(ctx, "/auth/login-code/request"); }
Result<http::Response> password_reset_request_handler(http::Ctx& ctx) {
  return relay_email(ctx, "/auth/password-reset/request");
}

Result<http::Response> login_code_verify_handler(http::Ctx& ctx) {
  auto body = TRY(read_email_code(ctx.req));
  const AppState& st = ctx.st();
  auto reply = TRY(cloud_auth_request(st, "/auth/login-code/verify", email_code_body(body)));
  // A code sign-in never sees a password, so none is passed for the local account.
  return http::Response::json(TRY(adopt_cloud_account(body.remember_days, st, reply, std::nullopt)));
}

Result<http::Response> password_reset_confirm_handler(http::Ctx& ctx) {
  struct Body {
    std::string email, code, password;
    std::optional<std::int64_t> remember_days;
  };
  auto body = TRY(http::body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.email = r.req_string("email");
    b.code = r.req_string("code");
    b.password = r.req_string("password");
    b.remember_days = r.opt_i64("remember_days");
    return b;
  }));
  const AppState& st = ctx.st();
  ojson out = ojson::object();
  out["email"] = body.email;
  out["code"] = body.code;
  out["password"] = body.password;
  out["remember_days"] = json_or_null(body.remember_days);
  auto reply = TRY(cloud_auth_request(st, "/auth/password-reset/confirm", out));
  // The password just confirmed by the cloud is handed on, so the local one matches it.
  return http::Response::json(TRY(adopt_cloud_account(body.remember_days, st, reply, body.password)));
}

Result<http::Response> change_password_handler(http::Ctx& ctx) {
  struct Body {
    std::string current_password, new_password;
  };
  auto body = TRY(http::body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.current_password = r.req_string("current_password");
    b.new_password = r.req_string("new_password");
    return b;
  }));
  const AppState& st = ctx.st();
  const Claims& claims = ctx.user();
  if (claims.username == kGuestName) return fail(AppError::bad_request("the guest session has no password"));

  auto user = TRY(accounts::load_user(st, claims.sub));

  // With a cloud address, the cloud judges the current password and is changed first; the local
  // password follows only after its success. Without one, the local hash and the length rule below
  // decide.
  if (auto base = cloud::base_url(st)) {
    ojson login = ojson::object();
    login["username"] = user.email ? *user.email : user.username;
    login["password"] = body.current_password;
    auto signed_in = cloud_auth_request(st, "/auth/login", login);
    // Only a relayed 401 means a wrong current password, and it is answered like the local branch.
    // Other failures pass unchanged through the TRY below.
    if (!signed_in && signed_in.error().kind() == AppError::Kind::Relayed && signed_in.error().status() == 401)
      return fail(AppError::bad_request("your current password isn't right"));
    auto cloud_token = TRY(cloud_field(TRY(std::move(signed_in)), "token"));
    ojson change = ojson::object();
    change["current_password"] = body.current_password;
    change["new_password"] = body.new_password;
    auto reply = cloud::post_json(*base + "/auth/change-password", change,
                                  cloud::CallOptions{cloud_token, cloud::request_timeout()});
    if (!reply) {
      log::warn(log::kAuth, "cloud request {} failed: {}", "/auth/change-password", reply.error());
      return fail(cloud::unreachable());
    }
    if (!cloud::is_success(reply->status))
      return fail(AppError::relayed(valid_status(reply->status) ? static_cast<int>(reply->status) : 502,
                                    cloud::body_or_empty(reply->body)));
  } else {
    if (!verify_password(body.current_password, user.password_hash))
      return fail(AppError::bad_request("your current password isn't right"));
    // Six characters are refused and seven pass; the count is utf8_length's, not the number of
    // bytes. This check runs only in the local branch.
    if (utf8_length(body.new_password) < 7) return fail(AppError::bad_request("the new password is too short"));
  }

  TRY(accounts::set_password(st, user.id, body.new_password));
  ojson done = ojson::object();
  done["changed"] = true;
  return http::Response::json(done);
}

// ---- Google sign-in for the desktop ----

Result<http::Response> google_config_handler(http::Ctx& ctx) {
  // Stays false unless the cloud's JSON says otherwise, so a missing address, a failed call or an
  // unreadable reply hides the option instead of failing the request.
  bool enabled = false;
  if (auto base = cloud::base_url(ctx.st())) {
    auto reply = cloud::get(*base + "/auth/google/config", cloud::CallOptions{std::nullopt, cloud::google_config_timeout()});
    if (reply) {
      auto parsed = parse_ojson_strict(reply->body);
      if (parsed && parsed->is_object())
        if (auto it = parsed->find("enabled"); it != parsed->end() && it->is_boolean()) enabled = it->get<bool>();
    }
  }
  ojson o = ojson::object();
  o["enabled"] = enabled;
  return http::Response::json(o);
}

Result<http::Response> google_desktop_begin_handler(http::Ctx& ctx) {
  const AppState& st = ctx.st();
  auto base = cloud::base_url(st);
  if (!base) return fail(cloud::not_configured());
  PendingGoogleSignIn entry;
  entry.remember_days = optional_remember_days(ctx.req);
  std::string nonce = random_alphanumeric(24);
  {
    // The entry is stored before the client learns the nonce, so neither completion nor polling
    // can arrive ahead of it.
    std::lock_guard lock(st.pending_google_sign_ins_mutex);
    st.pending_google_sign_ins.erase(nonce);
    prune_pending(st.pending_google_sign_ins);
    st.pending_google_sign_ins[nonce] = entry;
  }
  auto url = TRY_MAP(google_start_url(*base, completion_address(ctx.req, nonce)), AppError::internal);
  ojson o = ojson::object();
  o["nonce"] = nonce;
  o["url"] = url;
  return http::Response::json(o);
}

Result<http::Response> google_desktop_complete_handler(http::Ctx& ctx) {
  auto query = TRY(read_google_query(ctx.req, true));
  const AppState& st = ctx.st();

  std::optional<std::int64_t> remember_days;
  {
    std::lock_guard lock(st.pending_google_sign_ins_mutex);
    auto it = st.pending_google_sign_ins.find(query.nonce);
    // Only a pending entry can be completed. Reloading the page after a finished sign-in shows the
    // expired text and leaves the outcome waiting for the poll untouched.
    bool live = it != st.pending_google_sign_ins.end() && it->second.status == "pending" && !expired(it->second);
    if (!live) {
      if (it != st.pending_google_sign_ins.end() && expired(it->second)) st.pending_google_sign_ins.erase(it);
      return html_page(google_complete_page("Sign-in expired", "Start the Google sign-in again from Drelva."));
    }
    // Copied out under the lock, because the iterator may no longer be valid once other requests
    // can change the map.
    remember_days = it->second.remember_days;
  }

  PendingGoogleSignIn outcome;
  outcome.remember_days = remember_days;
  // A token takes precedence: if both token and error are given, the error is ignored.
  if (!query.token) {
    outcome.status = "error";
    outcome.error = query.error ? *query.error : "Google sign-in failed";
  } else {
    ojson reply = ojson::object();
    reply["token"] = *query.token;
    // A failed adoption doesn't fail this route. It is recorded as an outcome, so the browser
    // shows the reason and the desktop gets it from its next poll.
    auto adopted = adopt_cloud_account(remember_days, st, reply, std::nullopt);
    if (adopted) {
      outcome.status = "complete";
      outcome.token = (*adopted)["token"].get<std::string>();
      outcome.username = (*adopted)["username"].get<std::string>();
    } else {
      outcome.status = "error";
      const AppError& e = adopted.error();
      // A relayed error carries its words in the cloud's JSON body under "error"; other kinds have
      // them in message().
      if (e.kind() == AppError::Kind::Relayed) {
        ojson b = e.body();
        std::string msg = "sign-in failed";
        if (b.is_object())
          if (auto it = b.find("error"); it != b.end() && it->is_string()) msg = it->get<std::string>();
        outcome.error = msg;
      } else {
        outcome.error = e.message();
      }
    }
  }

  // Built before the outcome is moved into the map, since the failure page reads outcome.error.
  std::string page = outcome.status == "complete"
                         ? google_complete_page("You're signed in", "You can close this tab and return to Drelva.")
                         : google_complete_page("Sign-in failed", *outcome.error);
  {
    std::lock_guard lock(st.pending_google_sign_ins_mutex);
    st.pending_google_sign_ins[query.nonce] = std::move(outcome);
  }
  return html_page(std::move(page));
}

// A pending entry stays for the next poll, while a finished one is handed over once and removed: a
// second poll after "done" or "error" gets not found. An expired entry is treated as unknown,
// whatever its status.
Result<http::Response> google_desktop_poll_handler(http::Ctx& ctx) {
  auto query = TRY(read_google_query(ctx.req, false));
  const AppState& st = ctx.st();
  std::lock_guard lock(st.pending_google_sign_ins_mutex);
  auto it = st.pending_google_sign_ins.find(query.nonce);
  if (it != st.pending_google_sign_ins.end() && expired(it->second)) {
    st.pending_google_sign_ins.erase(it);
    it = st.pending_google_sign_ins.end();
  }
  if (it == st.pending_google_sign_ins.end())
    return fail(AppError::not_found("unknown sign-in attempt"));
  ojson o = ojson::object();
  if (it->second.status == "pending") {
    o["status"] = "pending";
    return http::Response::json(o);
  }
  // The stored word "complete" goes out as "done"; the client never sees the internal one.
  if (it->second.status == "complete") {
    o["status"] = "done";
    o["token"] = it->second.token.value_or("");
    o["username"] = it->second.username.value_or("");
  } else {
    o["status"] = "error";
    o["error"] = it->second.error.value_or("");
  }
  st.pending_google_sign_ins.erase(it);
  return http::Response::json(o);
}

}  // namespace drelva::routes
