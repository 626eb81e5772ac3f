/*
 * Drives one browser from launch to PNG: opens a blank tab, attaches a session, sets the viewport,
 * navigates, waits for the load event, runs the consent script and takes the picture. The steps
 * share one Browser, whose deadline bounds the whole run on top of the steps' own limits. The
 * consent script looks for known button selectors, then for accept-like text inside positioned
 * elements that mention cookies or privacy, and retries until it clicks or 2.5 seconds pass.
 * Failures come back as text.
 */
#include "screenshot/capture.h"

#include <fmt/format.h>

#include "base/error.h"
#include "screenshot/devtools.h"
#include "util/base64.h"

namespace drelva::screenshot {

namespace {
using namespace std::chrono_literals;
}  // namespace

// An async function called at once, so the expression's value is the promise to await.
const char* const kConsentScript = R"JS((async () => {
  const knownButtons = [
    '#onetrust-accept-btn-handler',
    '#CybotCookiebotDialogBodyLevelButtonLevelOptinAllowAll',
    '.CybotCookiebotDialogBodyButton',
    '.qc-cmp2-summary-buttons button[mode="primary"]',
    '#didomi-notice-agree-button',
    '.fc-cta-consent',
    '.sp_choice_type_11',
    'button[data-testid="uc-accept-all-button"]',
    '#accept-cookie-notification',
  ];
  const bannerPattern = /cookie|consent|gdpr|privacy/i;
  const declinePattern = /\b(disagree|decline|reject|necessary\s+only|only\s+necessary|manage|settings|preferences|customi[sz]e)\b/i;
  const acceptPattern = /\b(accept(\s+all)?|allow(\s+all)?|agree|got it|i understand)\b/i;

  const documents = () => {
    const docs = [document];
    for (const frame of document.querySelectorAll('iframe')) {
      try {
        const doc = frame.contentDocument;
        if (doc) docs.push(doc);
      } catch (e) {
        // cross-origin frame
      }
    }
    return docs;
  };
  const styleOf = (el) => (el.ownerDocument.defaultView || window).getComputedStyle(el);
  const isVisible = (el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && styleOf(el).visibility !== 'hidden';
  };
  const findButton = () => {
    const docs = documents();
    for (const doc of docs) {
      for (const selector of knownButtons) {
        const el = doc.querySelector(selector);
        if (el && isVisible(el)) return el;
      }
    }
    for (const doc of docs) {
      for (const banner of doc.querySelectorAll('body *')) {
        if (!isVisible(banner)) continue;
        const position = styleOf(banner).position;
        if (position !== 'fixed' && position !== 'sticky' && position !== 'absolute') continue;
        const label = (banner.id || '') + ' ' + (banner.getAttribute('class') || '') + ' ' +
          (banner.textContent || '').slice(0, 300);
        if (!bannerPattern.test(label)) continue;
        for (const button of banner.querySelectorAll('button, a, [role="button"], input[type="submit"]')) {
          const text = String(button.value || button.textContent || '').trim();
          if (!text || !isVisible(button) || declinePattern.test(text)) continue;
          if (acceptPattern.test(text)) return button;
        }
      }
    }
    return null;
  };

  const started = Date.now();
  for (;;) {
    let button = null;
    try {
      button = findButton();
    } catch (e) {
      button = null;
    }
    if (button) {
      button.click();
      return true;
    }
    if (Date.now() - started >= 2500) return false;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
})())JS";

std::expected<Capture, std::string> capture_page(const std::string& url, const CaptureOptions& opts) {
  auto exe = find_browser();
  if (!exe) return std::unexpected(std::string(kNoBrowserMessage));
  LaunchOptions lo;
  lo.executable = *exe;
  lo.width = kWindowWidth;
  lo.height = kWindowHeight;
  // Fixed as a point in time before the launch, so browser start-up is charged to the same budget
  // as the page itself.
  lo.deadline = std::chrono::steady_clock::now() + opts.deadline;
  lo.profile_parent = opts.profile_parent;
  // Ownership stays in this function: a return from here on destroys the Browser, which ends the
  // process and removes its profile folder.
  auto launched = TRY(Browser::launch(lo));
  Browser& b = *launched;

  try {
    // The tab starts blank so that events and the viewport are set up before the real page begins
    // to load.
    auto target = TRY(b.call("Target.createTarget", {{"url", "about:blank"}}, {}, opts.step_limit));
    auto target_id = target.value("targetId", "");
    // With `flatten`, the tab's messages share the browser's one pipe and are told apart by a
    // top-level `sessionId`, which is how Browser::call addresses them.
    auto attached = TRY(b.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, {}, opts.step_limit));
    std::string session = attached.value("sessionId", "");
    if (session.empty()) return std::unexpected(std::string("the browser gave the new tab no session"));

    for (auto [method, params] : {std::pair<const char*, json>{"Page.enable", json::object()},
                                  {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
                                  // The viewport itself, not the window, is what the picture shows.
                                  {"Emulation.setDeviceMetricsOverride",
                                   {{"width", kWindowWidth},
                                    {"height", kWindowHeight},
                                    {"deviceScaleFactor", 1},
                                    {"mobile", false}}}}) {
      // A failure here ends the capture; without lifecycle events the wait below would never see
      // its "load".
      TRY(b.call(method, params, session, opts.step_limit));
    }

    auto nav_started = std::chrono::steady_clock::now();
    auto navigated = b.call("Page.navigate", {{"url", url}}, session, opts.navigation_limit);
    // Only a step's own limit produces text beginning with "timed out"; when the overall deadline
    // ran out, the message differs and passes through unchanged.
    if (!navigated && navigated.error().starts_with("timed out"))
      return std::unexpected(std::string("navigation timed out"));
    auto navigation = TRY(std::move(navigated));
    // A page that cannot be reached is still a successful protocol reply; the failure shows only
    // in `errorText`.
    if (auto err = navigation.value("errorText", ""); !err.empty())
      return std::unexpected(fmt::format("navigation failed: {}", err));
    std::string frame_id = navigation.value("frameId", "");
    std::string loader_id = navigation.value("loaderId", "");
    // Navigation and loading share one limit: if the navigate reply took 4 s of 15 s, 11 s remain
    // for the load event.
    auto left = opts.navigation_limit -
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - nav_started);
    // The load event may have arrived while call() was waiting for the navigate reply; wait_event
    // looks through the queued events first, so it is still found.
    auto loaded = b.wait_event(
        [&](const json& e) {
          if (e.value("sessionId", "") != session) return false;
          if (e.value("method", "") != "Page.lifecycleEvent") return false;
          const auto& p = e.value("params", json::object());
          // The frame id rules out iframes, and the loader id rules out another document in the
          // same frame, such as the blank one. With no loader id the frame alone decides.
          return p.value("name", "") == "load" && p.value("frameId", "") == frame_id &&
                 (loader_id.empty() || p.value("loaderId", "") == loader_id);
        },
        std::max(left, std::chrono::milliseconds(0)), "the page to load");
    if (!loaded && loaded.error().starts_with("timed out")) return std::unexpected(std::string("navigation timed out"));
    TRY(std::move(loaded));

    Capture out;
    auto eval = b.call("Runtime.evaluate",
                       {{"expression", kConsentScript}, {"awaitPromise", true}, {"returnByValue", true}}, session,
                       opts.script_limit);
    // A script that fails counts as having found nothing; only a dead browser ends the capture.
    if (eval && !eval->contains("exceptionDetails")) {
      // `contains` has to come before `r["value"]`: indexing a const json object with a missing
      // key is undefined.
      const auto& r = eval->value("result", json::object());
      out.consent_clicked = r.value("type", "") == "boolean" && r.contains("value") && r["value"].is_boolean() &&
                            r["value"].get<bool>();
    }
    // A script call cut off by the deadline was ignored above, so the deadline is checked here
    // before going on.
    if (b.deadline_passed()) return std::unexpected(std::string("the browser did not finish before the capture deadline"));
    if (out.consent_clicked && !b.sleep_for(opts.consent_pause))
      return std::unexpected(std::string("the browser did not finish before the capture deadline"));

    // With a device scale factor of 1 and nothing captured beyond the viewport, the picture is
    // 1280 by 800 pixels.
    auto shot = TRY(b.call("Page.captureScreenshot",
                       {{"format", "png"}, {"fromSurface", true}, {"captureBeyondViewport", false}}, session,
                       opts.step_limit));
    auto data = shot.find("data");
    if (data == shot.end() || !data->is_string())
      return std::unexpected(std::string("the browser sent no screenshot data"));
    auto png = base64_decode(data->get_ref<const std::string&>());
    if (!png) return std::unexpected(fmt::format("the browser sent screenshot data that is not Base64: {}", png.error()));
    out.png = std::move(*png);
    // The picture is already decoded into `out`, so the browser can go; the destructor's second
    // close() then does nothing.
    b.close();
    return out;
  } catch (const std::exception& e) {
    // nlohmann access on an unexpected reply shape
    return std::unexpected(fmt::format("unexpected reply from the browser: {}", e.what()));
  }
}

std::expected<std::vector<unsigned char>, std::string> capture_screenshot(const std::string& url,
                                                                          const CaptureOptions& opts) {
  // Keeps the picture and drops the consent flag; an error passes through as it is.
  return TRY(capture_page(url, opts)).png;
}

}  // namespace drelva::screenshot
