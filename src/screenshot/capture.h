#pragma once
// Captures the visible viewport of a web page as PNG in a headless browser, first dismissing a
// cookie-consent banner when the page shows one.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace drelva::screenshot {

inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;

// Waits of one capture. The defaults keep a normal capture well inside the route's 30 seconds;
// tests shorten them.
struct CaptureOptions {
  // The whole capture, browser start to screenshot; when it passes, the browser is killed.
  std::chrono::milliseconds deadline{40'000};
  // Navigation until the page's load event.
  std::chrono::milliseconds navigation_limit{15'000};
  // The consent script (it polls for 2.5 s itself).
  std::chrono::milliseconds script_limit{10'000};
  // After a banner button was clicked.
  std::chrono::milliseconds consent_pause{6'000};
  // Browser start-up, tab set-up and the screenshot itself, each.
  std::chrono::milliseconds step_limit{15'000};
  // Where the browser's profile folder is made (the system temporary folder when empty).
  std::filesystem::path profile_parent;
};

struct Capture {
  std::vector<unsigned char> png;
  bool consent_clicked = false;
};

// The script evaluated in the page: resolves to true when it clicked a consent button.
extern const char* const kConsentScript;

// Finds the browser, captures `url` and ends the browser, whatever the outcome. Blocks.
std::expected<Capture, std::string> capture_page(const std::string& url, const CaptureOptions& opts);
std::expected<std::vector<unsigned char>, std::string> capture_screenshot(const std::string& url,
                                                                          const CaptureOptions& opts = {});

}  // namespace drelva::screenshot
