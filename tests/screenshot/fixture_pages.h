#pragma once
// Fixture web pages on 127.0.0.1 and checks shared by the screenshot tests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screenshot/capture.h"
#include "screenshot/devtools.h"
#include "support/loopback.h"
#include "support/stub_server.h"
#include "support/tool_skip.h"

namespace drelva::test {

// Skips the calling test when this machine has no Chrome-family browser.
#define SKIP_WITHOUT_BROWSER()                                                       \
  do {                                                                               \
    if (!::drelva::screenshot::find_browser()) SKIP_WITHOUT_TOOL("no chromium found"); \
  } while (0)

inline StubResponse html(std::string body, int delay_ms = 0) {
  StubResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  r.delay_ms = delay_ms;
  return r;
}

// The pages:
//   /plain    a plain page
//   /consent  a fixed cookie banner with a "manage settings" button (which also says accept)
//             before the real accept button; each reports its click by fetching /declined or
//             /accepted
//   /framed   a same-origin frame holding a known consent button (it fetches /accepted)
//   /quiet    nothing to click: an accept button in a hidden banner, one in a banner that is not
//             positioned, and only decline buttons in a positioned consent banner
//   /stalled  a page whose image never arrives, so its load event does not come in time
//   /slow     a plain page answered after 3 s
inline StubServer::Handler fixture_pages() {
  return [](const StubRequest& req) -> StubResponse {
    if (req.target == "/plain")
      return html("<!doctype html><html><body style='background:#fff'><h1>Plain page</h1></body></html>");
    if (req.target == "/slow")
      return html("<!doctype html><html><body><h1>Slow page</h1></body></html>", 3000);
    if (req.target == "/consent")
      return html(R"HTML(<!doctype html><html><body><h1>News</h1>
<div id="cookie-banner" style="position:fixed;bottom:0;left:0;right:0;height:120px;background:#eee">
  We use cookies to improve your experience.
  <button id="manage" onclick="fetch('/declined')">Manage settings and accept</button>
  <button id="accept" onclick="fetch('/accepted');document.getElementById('cookie-banner').style.display='none'">Accept all cookies</button>
</div></body></html>)HTML");
    if (req.target == "/framed")
      return html("<!doctype html><html><body><h1>Framed</h1><iframe src='/frame'></iframe></body></html>");
    if (req.target == "/frame")
      return html(R"HTML(<!doctype html><html><body>
<button id="onetrust-accept-btn-handler" onclick="fetch('/accepted')">OK</button></body></html>)HTML");
    if (req.target == "/quiet")
      return html(R"HTML(<!doctype html><html><body>
<div id="cookie-note" style="position:fixed;top:0;visibility:hidden">Cookies
  <button onclick="fetch('/accepted')">Accept</button></div>
<div class="cookie-info">About cookies: <button onclick="fetch('/accepted')">Accept</button></div>
<div class="consent" style="position:absolute;top:200px"><a href="#" onclick="fetch('/declined')">Reject all</a>
  <button onclick="fetch('/declined')">Customise and agree</button></div>
</body></html>)HTML");
    if (req.target == "/stalled")
      return html("<!doctype html><html><body><h1>Stalled</h1><img src='/never'></body></html>");
    if (req.target == "/never") {
      StubResponse r;
      r.content_type = "image/png";
      r.delay_ms = 5000;
      return r;
    }
    StubResponse r;
    r.status = req.target == "/accepted" || req.target == "/declined" ? 204 : 404;
    r.content_type = "text/plain";
    return r;
  };
}

inline bool requested(const StubServer& s, const std::string& target) {
  for (const auto& r : s.requests())
    if (r.target == target) return true;
  return false;
}

// Width and height from a PNG's header chunk; nullopt when the bytes are not a PNG.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<unsigned char>& png) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin())) return std::nullopt;
  auto be = [&](size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           std::uint32_t(png[at + 3]);
  };
  return std::pair{be(16), be(20)};
}

// Processes whose command line mentions `needle` (the profile folder of a browser).
// A process may end between the listing and the read: it is skipped, never an error.
inline std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // end, or the process is gone (ESRCH)
      cmd.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

inline bool folder_empty(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_empty(p, ec);
}

// Waits far beyond what a capture needs, so a loaded machine does not fail the success cases.
inline screenshot::CaptureOptions generous_options(const std::filesystem::path& profile_parent) {
  screenshot::CaptureOptions o;
  o.deadline = std::chrono::seconds(150);
  o.navigation_limit = std::chrono::seconds(90);
  o.script_limit = std::chrono::seconds(60);
  o.step_limit = std::chrono::seconds(60);
  o.consent_pause = std::chrono::milliseconds(500);
  o.profile_parent = profile_parent;
  return o;
}

}  // namespace drelva::test
