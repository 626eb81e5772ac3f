/*
 * Works in two stages that share one fetch: the index is requested, size-limited and checked field
 * by field, and for a single demo the listed file is then downloaded and handed to the export
 * parser. Nothing is kept between calls, so listing and opening each read the index anew, and a
 * demo listed earlier can be gone when it is opened. The parsed index address travels with the
 * entries because the download needs it as the base for relative files. Errors made here are all
 * of the BadRequest kind, so callers tell them apart by text alone.
 */
#include "exchange/demos.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_status.h"
#include "net/url.h"
#include "util/text.h"
#include "util/utf8.h"

#ifndef DRELVA_DEMOS_INDEX_URL
#error "DRELVA_DEMOS_INDEX_URL comes from the build (CMakeLists.txt)"
#endif

namespace drelva::exchange {

namespace {

constexpr const char* kDemosUrlVariable = "DRELVA_DEMOS_URL";
// 1,048,576 bytes. A longer index ends as TooLarge and is reported as unreadable, not as
// unreachable.
constexpr std::size_t kMaxIndexBytes = 1024 * 1024;

// Also serves as the error mapper of TRY_MAP for the URL helpers, so it has to stay callable with
// a single text.
AppError message(std::string text) { return AppError::bad_request(std::move(text)); }

// The index's own faults; fetch_demo_list says only that the list couldn't be read.
AppError unreadable_json(const JsonParseError& error) { return message(error.message); }

// A missing key and a value of another type, null included, get different texts. An empty string
// is accepted.
Result<std::string> req_str(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return fail(message(fmt::format("missing field `{}`", k)));
  if (!it->is_string()) return fail(message(fmt::format("invalid type for `{}`, expected a string", k)));
  return it->get<std::string>();
}

net::Request demo_request(const std::string& url, std::size_t cap) {
  net::Request request(url);
  request.timeout = kDemoRequestTimeout;
  request.max_reply_bytes = cap;
  request.redirects = net::RedirectRule::HttpOrHttps;
  return request;
}

Result<std::string> download_demo(const FetchedDemoList& index, const Demo& demo) {
  // With an index at /demos/index.json, the file "a.json" becomes /demos/a.json.
  auto url = TRY_MAP(net::resolve_url(index.address, demo.file), message);
  auto request = demo_request(url, kMaxDemoBytes);
  // An error page is not read at all: its status is the answer.
  long head_status = 0;
  // Returning false stops the transfer before the body. The status is stored outside the callback
  // because the error branch below needs it for its text.
  request.on_head = [&](long status, std::optional<std::uint64_t>) {
    head_status = status;
    return status >= 200 && status <= 299;
  };
  auto reply = net::send(request);
  if (!reply) {
    using Kind = net::TransportError::Kind;
    if (reply.error().kind == Kind::TooLarge) return fail(message(kDemoTooLargeMessage));
    // Aborted with a stored status, such as 404, is taken as the callback's own refusal. While it
    // is still 0 no head was seen, so the transport's message is shown instead.
    if (reply.error().kind == Kind::Aborted && head_status != 0)
      return fail(message(fmt::format("Couldn't download the demo ({}).", status_text(head_status))));
    return fail(message(fmt::format("Couldn't download the demo: {}", reply.error().message)));
  }
  if (!reply->success())
    return fail(message(fmt::format("Couldn't download the demo ({}).", status_text(reply->status))));
  return std::move(reply->body);
}

}  // namespace

ojson demo_to_json(const Demo& d) {
  ojson o = ojson::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["description"] = d.description;
  o["file"] = d.file;
  return o;
}

// One malformed entry fails the whole list, while an empty `demos` array gives an empty list.
// Unknown fields are ignored.
Result<DemoList> demo_list_from_json_text(std::string_view text) {
  auto j = TRY_MAP(parse_json_strict(text), unreadable_json);
  if (!j.is_object()) return fail(message("expected an object"));
  auto it = j.find("demos");
  if (it == j.end()) return fail(message("missing field `demos`"));
  if (!it->is_array()) return fail(message("invalid type for `demos`, expected a sequence"));
  DemoList list;
  for (const auto& d : *it) {
    if (!d.is_object()) return fail(message("invalid demo, expected an object"));
    Demo demo;
    auto id = TRY(req_str(d, "id"));
    auto name = TRY(req_str(d, "name"));
    auto file = TRY(req_str(d, "file"));
    demo.id = id;
    demo.name = name;
    demo.file = file;
    // The only lenient field: when absent or not a string, the description stays empty and the
    // entry is kept.
    auto desc = d.find("description");
    if (desc != d.end() && desc->is_string()) demo.description = desc->get<std::string>();
    list.demos.push_back(std::move(demo));
  }
  return list;
}

std::string_view builtin_demos_url() { return DRELVA_DEMOS_INDEX_URL; }

std::string builtin_demos_domain() { return net::url_host(builtin_demos_url()); }

std::string demos_index_address() {
  const char* value = std::getenv(kDemosUrlVariable);
  // getenv gives null for an unset variable, so that case must not reach trim_ws. The view points
  // into the environment and is copied on return.
  std::string_view trimmed = value ? trim_ws(value) : std::string_view();
  return std::string(trimmed.empty() ? builtin_demos_url() : trimmed);
}

Result<FetchedDemoList> fetch_demo_list() {
  auto address = TRY_MAP(net::parse_url(demos_index_address()), message);
  auto reply = net::send(demo_request(address, kMaxIndexBytes));
  if (!reply) {
    using Kind = net::TransportError::Kind;
    // A body that broke off or passed the cap was reached but couldn't be read.
    if (reply.error().kind == Kind::TooLarge || reply.error().kind == Kind::EndedEarly)
      return fail(message(kDemoListUnreadableMessage));
    return fail(message(fmt::format("Couldn't reach {} for the demos - check the internet connection.",
                                    builtin_demos_domain())));
  }
  if (!reply->success())
    return fail(message(fmt::format("The demos aren't available right now ({}).", status_text(reply->status))));
  auto list = demo_list_from_json_text(reply->body);
  if (!list) return fail(message(kDemoListUnreadableMessage));
  return FetchedDemoList{std::move(address), std::move(list->demos)};
}

Result<ojson> list_demos() {
  auto index = TRY(fetch_demo_list());
  ojson out = ojson::array();
  for (const auto& demo : index.demos) out.push_back(demo_to_json(demo));
  return out;
}

Result<FetchedDemo> fetch_demo(std::string_view id) {
  auto index = TRY(fetch_demo_list());
  const Demo* demo = nullptr;
  for (const auto& candidate : index.demos) {
    // If an id is listed twice, the first entry wins.
    if (candidate.id != id) continue;
    demo = &candidate;
    break;
  }
  if (!demo) return fail(message(kDemoGoneMessage));

  // `demo` points into `index.demos`, so the index must stay alive and unchanged until the entry
  // is copied into the result.
  auto body = TRY(download_demo(index, *demo));
  auto file = TRY(parse_workspace_export(utf8_lossy(body)));
  return FetchedDemo{*demo, std::move(file)};
}

}  // namespace drelva::exchange
