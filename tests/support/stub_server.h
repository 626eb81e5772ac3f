#pragma once
// A small scripted HTTP/1.1 server on 127.0.0.1 for standing in for outside services in tests.
// Each request is answered by the handler on its own thread; every request is logged.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drelva::test {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct StubResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers{};
  int delay_ms = 0;  // wait before answering
};

class StubServer {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;
  explicit StubServer(Handler h);
  ~StubServer();
  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "") const;
  std::vector<StubRequest> requests() const;
  void set_handler(Handler h);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace drelva::test
