#include "http/deferred.h"

#include "base/log.h"
#include "util/memory.h"

namespace drelva::http {

void Deferred::complete(Response r) {
  std::lock_guard lock(mu_);
  if (ready_ || done_) return;
  r.deferred.reset();
  ready_ = std::move(r);
  deliver_locked();
}

void Deferred::add_layer(Layer f) {
  std::lock_guard lock(mu_);
  layers_.push_back(std::move(f));
}

void Deferred::on_ready(Sink sink) {
  std::lock_guard lock(mu_);
  if (done_) return;
  sink_ = std::move(sink);
  deliver_locked();
}

void Deferred::abandon() {
  Sink dropped;  // the connection it holds is released on this thread, before abandon() returns
  std::lock_guard lock(mu_);
  done_ = true;
  dropped = std::move(sink_);
  sink_ = nullptr;
  ready_.reset();
}

// Delivery runs under the lock: abandon() then waits for a delivery in progress, and the
// server may tear down its connections as soon as abandon() returns.
void Deferred::deliver_locked() {
  if (!ready_ || !sink_ || done_) return;
  done_ = true;
  Response r = std::move(*ready_);
  ready_.reset();
  for (auto& f : layers_) {
    try {
      f(r);
    } catch (const std::exception& e) {
      log::error(log::kServer, "deferred reply layer failed: {}", e.what());
    }
  }
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  try {
    sink(std::move(r));
  } catch (const std::exception& e) {
    // Out of memory to queue the write, too: the connection goes with the sink.
    log::error(log::kServer, "deferred reply delivery failed: {}", e.what());
  }
}

struct Later::Guard {
  std::shared_ptr<Deferred> core;
  // Often reached as a producer gives up for want of memory: the reserve makes room for the 500,
  // and when even that finds none the connection waits for the stop (a destructor must not throw).
  ~Guard() {
    if (!core) return;
    try {
      core->complete(Response::text(500, "Internal Server Error"));
    } catch (...) {
      release_memory_reserve();
      try {
        core->complete(Response::text(500, "Internal Server Error"));
      } catch (...) {
      }
    }
  }
};

void Later::reply(Result<Response> r) const { guard_->core->complete(to_response(std::move(r))); }
void Later::reply(Response r) const { guard_->core->complete(std::move(r)); }

std::pair<Response, Later> defer() {
  auto core = std::make_shared<Deferred>();
  Later later;
  later.guard_ = std::make_shared<Later::Guard>();
  later.guard_->core = core;
  Response r;
  r.deferred = std::move(core);
  return {std::move(r), std::move(later)};
}

void then(Response& r, Deferred::Layer f) {
  if (r.deferred) r.deferred->add_layer(std::move(f));
  else f(r);
}

}  // namespace drelva::http
