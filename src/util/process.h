#pragma once
#include <string>
#include <vector>

namespace drelva {

// The environment a child process gets: ours without the application's secrets.
std::vector<std::string> child_environment();
// Pointers into `env` plus the terminating null, for posix_spawn/execve.
std::vector<char*> environ_pointers(std::vector<std::string>& env);

}  // namespace drelva
