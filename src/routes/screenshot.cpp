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
  auto conn = TRY(st.db->get());
  auto tx = TRY(db::Tx::begin(conn));
  auto widget = TRY(fetch_widget(tx.db(), widget_id));
  TRY(require_page_access(tx.db(), widget.page_id, user.sub, AccessLevel::Write));
  ojson data = parse_data(widget.data);
  // A picture of the old address must not be filed under a new one.
  if (capture_url(data) != url)
    return fail(AppError::conflict("the widget's URL changed while the screenshot was captured"));

  auto now = now_rfc3339();
  data["screenshot"] = "data:image/png;base64," + base64_encode(png);
  data["screenshotCapturedAt"] = now;
  widget.data = dump_json(data);
  widget.updated_at = now;
  TRY(db::exec(tx.db(), "UPDATE widgets SET data = $1, updated_at = $2 WHERE id = $3", *widget.data,
               widget.updated_at, widget.id));
  TRY(tx.commit());
  return widget;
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

Result<Response> capture_widget_screenshot(Ctx& ctx) {
  const auto& st = ctx.st();
  const std::string& id = ctx.param("id");
  auto widget = TRY(writable_widget(st, ctx.user(), id));
  auto url = capture_url(parse_data(widget.data));
  if (!url) return fail(AppError::bad_request(kScreenshotUrlMessage));

  auto limits = screenshot_limits();
  auto future = start_capture(*url, limits.capture);
  if (future.wait_for(limits.route_limit) != std::future_status::ready) {
    log::warn(log::kRoutes, "screenshot capture of widget {} timed out", id);
    return fail(AppError::internal("screenshot capture timed out"));
  }
  CaptureResult png;
  try {
    png = future.get();
  } catch (...) {
    return fail(AppError::internal("screenshot capture task panicked"));
  }
  if (!png) return fail(AppError::internal(png.error()));
  return Response::json(to_json(TRY(store_screenshot(st, ctx.user(), id, *url, *png))));
}

}  // namespace drelva::routes
