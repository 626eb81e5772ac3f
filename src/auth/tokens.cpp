/*
 * Issues and checks signed session tokens. Creation turns the remember choice into an expiry,
 * writes the claims as JSON and signs the encoded header and payload. Verification splits the
 * token, checks the header, then the signature, and reads the claims only once the signature
 * matches. Both directions share one HMAC helper, and each rejection gives the same error, so a
 * caller cannot tell which check failed.
 */
#include "auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>

#include "util/base64.h"
#include "util/json.h"
#include "util/time.h"

namespace drelva {
namespace {

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";

// With a known digest the one way HMAC fails is its allocations: that is running out of memory,
// answered by the worker that took the job, never an empty signature (a token that fails as
// invalid, or a sign-in handing one out).
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), len);
}

AppError invalid() { return AppError::unauthorized(kInvalidTokenMessage); }

}  // namespace

std::chrono::seconds session_duration(std::optional<std::int64_t> remember_days) {
  using namespace std::chrono;
  // An empty optional compares unequal to any number, so a sign-in without a choice falls through
  // to 24 hours.
  if (remember_days == 7) return duration_cast<seconds>(days(7));
  if (remember_days == 30) return duration_cast<seconds>(days(30));
  return hours(24);
}

std::string encode_token(std::string_view secret, const Claims& claims) {
  ojson c = ojson::object();
  c["sub"] = claims.sub;
  c["username"] = claims.username;
  c["exp"] = claims.exp;
  // The signature covers the encoded text including the dot, not the raw JSON, so these bytes must
  // go into the token unchanged.
  std::string signing_input = base64url_encode(kHeader) + "." + base64url_encode(dump_json(c));
  std::string sig = hmac_sha256(secret, signing_input);
  return signing_input + "." + base64url_encode(sig);
}

Result<std::string> create_token(std::string_view secret, std::string_view user_id, std::string_view username,
                                 std::optional<std::int64_t> remember_days) {
  // With 7 remembered days the expiry is now plus 604800 seconds.
  Claims c{std::string(user_id), std::string(username), unix_now() + session_duration(remember_days).count()};
  return encode_token(secret, c);
}

Result<Claims> verify_token(std::string_view token, std::string_view secret) {
  return verify_token_at(token, secret, unix_now());
}

Result<Claims> verify_token_at(std::string_view token, std::string_view secret, std::int64_t now) {
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return fail(invalid());
  auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" gives dots at 1 and 3, while "a.b" and "a.b.c.d" are
  // refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return fail(invalid());
  auto header_b64 = token.substr(0, d1);
  auto payload_b64 = token.substr(d1 + 1, d2 - d1 - 1);
  auto sig_b64 = token.substr(d2 + 1);

  auto header_text = base64url_decode(header_b64);
  if (!header_text) return fail(invalid());
  auto header = parse_json_strict(*header_text);
  if (!header || !header->is_object()) return fail(invalid());
  auto alg = header->find("alg");
  // The algorithm is fixed here, so a token cannot choose how it is checked; a header naming
  // "none" is refused.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") return fail(invalid());

  auto sig = base64url_decode(sig_b64);
  if (!sig) return fail(invalid());
  // The MAC is computed over the received characters rather than re-encoded JSON, so spacing and
  // key order need not match this encoder.
  std::string expected = hmac_sha256(secret, token.substr(0, d2));
  // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
  // running time does not reveal where the bytes differ.
  if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return fail(invalid());

  auto payload_text = base64url_decode(payload_b64);
  if (!payload_text) return fail(invalid());
  auto payload = parse_json_strict(*payload_text);
  if (!payload || !payload->is_object()) return fail(invalid());
  auto sub = payload->find("sub");
  auto username = payload->find("username");
  auto exp = payload->find("exp");
  if (sub == payload->end() || !sub->is_string()) return fail(invalid());
  if (username == payload->end() || !username->is_string()) return fail(invalid());
  if (exp == payload->end() || !exp->is_number_integer()) return fail(invalid());
  // A larger unsigned value would turn negative when read as signed, so it is refused before the
  // conversion.
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return fail(invalid());
  std::int64_t e = exp->get<std::int64_t>();
  // The leeway tolerates clock differences: an expiry of 1000 is still accepted at 1060 and
  // refused at 1061.
  if (e < now - kTokenLeewaySeconds) return fail(invalid());
  return Claims{sub->get<std::string>(), username->get<std::string>(), e};
}

}  // namespace drelva
