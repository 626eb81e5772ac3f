#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace drelva {

// The environment a child process gets: ours without the application's secrets.
std::vector<std::string> child_environment();
// Pointers into `env` plus the terminating null, for posix_spawn/execve.
std::vector<char*> environ_pointers(std::vector<std::string>& env);

// The program a running process of this user was started from; nullopt when there is no such
// process or it is not ours to inspect. A program replaced while it runs keeps its path.
std::optional<std::filesystem::path> process_executable(pid_t pid);

}  // namespace drelva
