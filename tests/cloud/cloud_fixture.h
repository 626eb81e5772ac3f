#pragma once
// Shared pieces of the cloud tests: a backend wired to the local cloud account server.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/sessions.h"
#include "routes/accounts_fixture.h"
#include "support/cloud_account_server.h"
#include "support/test_server.h"

namespace drelva::test {

inline TestServerOptions with_cloud(const std::string& base) {
  TestServerOptions o;
  o.cloud_base_url = base;
  return o;
}

// Waits up to five seconds for a condition a background task makes true.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::optional<std::string> map_token(TestServer& srv, const std::string& user_id) {
  return cloud::cloud_token_of(*srv.state(), user_id);
}

// Shortens the cloud time limit for one test.
class ShortCloudTimeout {
 public:
  explicit ShortCloudTimeout(int ms) { setenv("DRELVA_CLOUD_TIMEOUT_MS", std::to_string(ms).c_str(), 1); }
  ~ShortCloudTimeout() { unsetenv("DRELVA_CLOUD_TIMEOUT_MS"); }
};

inline ojson relayed_body(const char* error, const char* code) {
  ojson o = ojson::object();
  o["error"] = error;
  o["code"] = code;
  return o;
}

inline const char* kNotConfigured =
    "no Drelva cloud server is configured for this app (sync.toml) - accounts can't be created or verified";
inline const char* kUnreachable = "can't reach the Drelva cloud - check your internet connection and try again";

}  // namespace drelva::test
