#pragma once
// POST /api/widgets/:id/screenshot: captures the widget's web address in a headless browser and
// stores the PNG in the widget's data.
#include <chrono>

#include "http/handler.h"
#include "screenshot/capture.h"

namespace drelva::routes {

inline constexpr const char* kScreenshotUrlMessage =
    "set a valid http:// or https:// URL before capturing a screenshot";

struct ScreenshotLimits {
  // How long the route waits for the capture.
  std::chrono::milliseconds route_limit{30'000};
  screenshot::CaptureOptions capture;
};

// Process-wide; tests shorten the waits.
void set_screenshot_limits(const ScreenshotLimits& limits);
ScreenshotLimits screenshot_limits();

Result<http::Response> capture_widget_screenshot(http::Ctx& ctx);  // POST

}  // namespace drelva::routes
