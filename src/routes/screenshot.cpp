#include "routes/screenshot.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "db/pool.h"
#include "db/query.h"
#include "log.h"
#include "permissions.h"
#include "state.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/time.h"
#include "../widgets.h"  // the widget record (plain "widgets.h" would name routes/widgets.h)

namespace drelva::routes {

namespace {

using http::Ctx;
using http::Response;

std::mutex limits_mutex;
ScreenshotLimits limits_value;

// The widget's data as an object, or null when it is absent, not JSON or not an object.
ojson parse_data(const std::optional<std::string>& data) {
  if (!data) return nullptr;
  auto parsed = parse_ojson_strict(*data);
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::move(*parsed);
}

// The capturable address: a string "url" beginning with http:// or https:// (as written).
std::optional<std::string> capture_url(const ojson& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("url");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& url = it->get_ref<const std::string&>();
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  return url;
}

using CaptureResult = std::expected<std::vector<unsigned char>, std::string>;

// Runs the capture on its own thread. The thread owns copies of everything it uses, so it may
// outlive the request that started it; its result is then dropped.
std::future<CaptureResult> start_capture(std::string url, screenshot::CaptureOptions opts) {
  auto promise = std::make_shared<std::promise<CaptureResult>>();
  auto future = promise->get_future();
  std::thread([promise, url = std::move(url), opts = std::move(opts)] {
    try {
      promise->set_value(screenshot::capture_screenshot(url, opts));
    } catch (...) {
      try {
        promise->set_exception(std::current_exception());
      } catch (...) {
      }
    }
  }).detach();
  return future;
}

// Writes the screenshot into the widget's current data. The data is read again under the write
// lock, so changes made while the browser ran are kept.
Result<Widget> store_screenshot(const AppState& st, const Claims& user, const std::string& widget_id,
                                const std::string& url, const std::vector<unsigned char>& png) {
  auto conn = st.db->get();
  if (!conn) return fail(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return fail(tx.error());
  auto w = fetch_widget(tx->db(), widget_id);
  if (!w) return w;
  if (auto a = require_page_access(tx->db(), w->page_id, user.sub, AccessLevel::Write); !a) return fail(a.error());
  ojson data = parse_data(w->data);
  // A picture of the old address must not be filed under a new one.
  if (capture_url(data) != url)
    return fail(AppError::conflict("the widget's URL changed while the screenshot was captured"));

  auto now = now_rfc3339();
  data["screenshot"] = "data:image/png;base64," + base64_encode(png);
  data["screenshotCapturedAt"] = now;
  w->data = dump_json(data);
  w->updated_at = now;
  auto up = db::exec(tx->db(), "UPDATE widgets SET data = $1, updated_at = $2 WHERE id = $3", *w->data, w->updated_at,
                     w->id);
  if (!up) return fail(up.error());
  if (auto c = tx->commit(); !c) return fail(c.error());
  return w;
}

}  // namespace

void set_screenshot_limits(const ScreenshotLimits& limits) {
  std::lock_guard lock(limits_mutex);
  limits_value = limits;
}

ScreenshotLimits screenshot_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_value;
}

Response capture_widget_screenshot(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  auto w = fetch_widget(*st.db, id);
  if (!w) return Response::error(w.error());
  if (auto a = require_page_access(st, w->page_id, ctx.user().sub, AccessLevel::Write); !a)
    return Response::error(a.error());
  auto url = capture_url(parse_data(w->data));
  if (!url) return Response::error(AppError::bad_request(kScreenshotUrlMessage));

  auto limits = screenshot_limits();
  auto future = start_capture(*url, limits.capture);
  if (future.wait_for(limits.route_limit) != std::future_status::ready) {
    log::warn(log::kRoutes, "screenshot capture of widget {} timed out", id);
    return Response::error(AppError::internal("screenshot capture timed out"));
  }
  CaptureResult png;
  try {
    png = future.get();
  } catch (...) {
    return Response::error(AppError::internal("screenshot capture task panicked"));
  }
  if (!png) return Response::error(AppError::internal(png.error()));
  auto stored = store_screenshot(st, ctx.user(), id, *url, *png);
  if (!stored) return Response::error(stored.error());
  return Response::json(to_json(*stored));
}

}  // namespace drelva::routes
