#pragma once
// The process's share of open descriptors. A desktop app may start with a small soft limit (256
// on macOS) under a far higher hard one; every socket, database file and pipe counts against
// it, so the process raises it once at start and sizes its connection caps from what it got.
#include <cstddef>

namespace drelva {

// Raises the soft limit toward the hard one, once per process (on macOS within OPEN_MAX, past
// which setrlimit refuses), and returns the soft limit in force.
std::size_t raise_descriptor_limit();

// The soft limit in force now (a large number when there is none).
std::size_t descriptor_limit();

}  // namespace drelva
