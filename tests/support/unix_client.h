#pragma once
// A raw client of a Unix-domain stream socket for the command channel tests: send what a
// misbehaving client would, then read whatever comes until the other side closes.
//
//   test::UnixClient client(socket_path);
//   client.send("{\"command\": \"list_");   // half a line, no newline
//   EXPECT_EQ(client.reply(), "");          // closed without an answer
//
// Reads give up after 30 s (a bound for a broken server, never a wait the tests rely on).
#include <string>
#include <string_view>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace drelva::test {

// A socket listening at `socket_path`, for a stand-in of the application; -1 when none could be
// made there.
inline int listen_unix(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

class UnixClient {
 public:
  explicit UnixClient(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval limit{30, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~UnixClient() { close(); }
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False once the other side stopped taking bytes (it answered and closed).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the other side closes (a reset after a reply keeps the reply); "(open)"
  // when it is still open after the read bound.
  std::string reply() {
    std::string got;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "(open)";
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One line in, the raw reply out; "(refused)" when nothing listens.
inline std::string raw_call(const std::filesystem::path& socket_path, std::string_view line) {
  UnixClient client(socket_path);
  if (!client.connected()) return "(refused)";
  client.send(line);
  return client.reply();
}

}  // namespace drelva::test
