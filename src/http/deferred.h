#pragma once
// Replies that come later. A handler that would wait on an outside service (a model provider, a
// search engine) hands the wait to a thread of its own and returns at once with a deferred
// Response; the worker thread is free for other requests. The waiting thread later hands the
// real Response over through its `Later`:
//
//   auto [reply, later] = http::defer();
//   TRY(pool.submit([later](std::stop_token st) { later.reply(slow_call(st)); }));
//   return reply;                                  // the worker returns now
//
// The router's layers (cross-origin headers, the request log) are recorded with `then` and run
// on the late Response when it is delivered, exactly as they would have on an immediate one. The
// server delivers it on the connection once both the Response and the connection are ready, in
// whichever order they arrive. A `Later` dropped without a reply answers 500, so a forgotten
// path never leaves a client hanging.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace drelva::http {

class Deferred {
 public:
  using Layer = std::function<void(Response&)>;
  using Sink = std::function<void(Response&&)>;

  // The late Response (first call wins). Any thread.
  void complete(Response r);
  // Framework side: a step to run on the late Response before delivery (in the order added).
  void add_layer(Layer f);
  // Framework side: where the finished Response goes; runs at once when it is already there.
  void on_ready(Sink sink);
  // Framework side: the connection is gone (server stopping); the Response is dropped.
  void abandon();

 private:
  void deliver_locked();
  std::mutex mu_;
  std::optional<Response> ready_;
  std::vector<Layer> layers_;
  Sink sink_;
  bool done_ = false;
};

// The producer's end of a deferred reply. Copies share one reply; the last copy to go answers
// 500 when nobody replied.
class Later {
 public:
  void reply(Result<Response> r) const;
  void reply(Response r) const;

 private:
  friend std::pair<Response, Later> defer();
  struct Guard;
  std::shared_ptr<Guard> guard_;
};

// A deferred Response (to return from the handler) and its producer end.
std::pair<Response, Later> defer();

// Runs `f` on the Response now, or on the late Response of a deferred one when it arrives.
void then(Response& r, Deferred::Layer f);

}  // namespace drelva::http
