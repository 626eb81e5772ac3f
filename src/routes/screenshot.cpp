/*
 * Takes a screenshot of the address held in a widget's data and stores the image back in that
 * widget. The route checks the widget and its address first, then starts a detached capture thread
 * and waits on a future for a limited time. Only an image that arrives within that time is stored.
 * The limits are process-wide state behind a mutex.
 */
#include "routes/screenshot.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "domain/state.h"
#include "util/json.h"
#include "domain/widgets.h"

namespace drelva::routes {

namespace {

using http::Ctx;
using http::Response;

// Guards limits_value. Both accessors copy the whole struct under it, so a reader cannot get
// route_limit from one setting and capture options from another.
std::mutex limits_mutex;
ScreenshotLimits limits_value;


using CaptureResult = std::expected<std::vector<unsigned char>, std::string>;

// Runs the capture on its own thread. The thread owns copies of everything it uses, so it may
// outlive the request that started it; its result is then dropped.
std::future<CaptureResult> start_capture(std::string url, screenshot::CaptureOptions opts) {
  auto promise = std::make_shared<std::promise<CaptureResult>>();
  auto future = promise->get_future();
  // The future comes from a promise, not std::async, so destroying it does not wait for the thread
  // and a timed-out route can return at once.
  std::thread([promise, url = std::move(url), opts = std::move(opts)] {
    try {
      promise->set_value(screenshot::capture_screenshot(url, opts));
    } catch (...) {
      // set_exception throws if the promise already holds a result. An exception leaving a thread
      // function terminates the process, so it is swallowed.
      try {
        promise->set_exception(std::current_exception());
      } catch (...) {
      }
    }
  }).detach();
  return future;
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
  auto url = screenshot_url(widget_data_object(widget.data));
  if (!url) return fail(AppError::bad_request(kScreenshotUrlMessage));

  // One copy serves both the capture options and the wait, even if the limits change meanwhile.
  auto limits = screenshot_limits();
  auto future = start_capture(*url, limits.capture);
  if (future.wait_for(limits.route_limit) != std::future_status::ready) {
    log::warn(log::kRoutes, "screenshot capture of widget {} timed out", id);
    return fail(AppError::internal("screenshot capture timed out"));
  }
  CaptureResult png;
  try {
    // get() rethrows what escaped the capture; an ordinary failure comes back as an error string
    // and is mapped below.
    png = future.get();
  } catch (...) {
    return fail(AppError::internal("screenshot capture task panicked"));
  }
  auto image = TRY_MAP(std::move(png), AppError::internal);
  return Response::json(to_json(TRY(store_widget_screenshot(st, ctx.user(), id, *url, image))));
}

}  // namespace drelva::routes
