#include "util/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <limits.h>
#include <sys/resource.h>

#include "base/log.h"

namespace drelva {

namespace {

// "No limit" as a count: far past anything the caps derived from it use.
constexpr std::size_t kUnlimited = std::size_t{1} << 20;

}  // namespace

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
    // The hard limit there is often "unlimited", which the kernel does not grant a process.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      log::warn(log::kRoot, "couldn't raise the open-file limit: {}", std::strerror(errno));
  });
  return descriptor_limit();
}

}  // namespace drelva
