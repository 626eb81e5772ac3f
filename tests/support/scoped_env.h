#pragma once
// Sets or clears an environment variable for a scope, restoring the value it had before:
//
//   test::ScopedEnv opener("DRELVA_OPENER", script.string());
//   test::ScopedEnv no_secret("API_KEY_ENC_SECRET", std::nullopt);   // cleared
//   opener.set("/bin/true");                                         // changed mid-test
#include <cstdlib>
#include <optional>
#include <string>

namespace drelva::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A value for the rest of the scope; nullopt clears the variable.
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace drelva::test
