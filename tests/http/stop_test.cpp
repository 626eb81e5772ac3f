// A stop of the real executable while saves are being handled: the server stops accepting, the
// saves already handled are answered, a save is stored only when its client saw the answer, and
// one info line says Drelva stopped.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "support/running_app.h"
#include "support/test_server.h"
#include "util/json.h"

namespace drelva::test {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

// One save on a fresh connection: the status, or 0 when the connection closed with no answer.
int save(unsigned short port, const std::string& token, const std::string& widget, const std::string& content) {
  return status_unless_dropped(port, "PUT", "/api/widgets/" + widget + "/text", ojson{{"content", content}}.dump(),
                               {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
}

bool refuses_connections(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Stop, SavesBeingHandledAtSigtermAreAnsweredAndNoUnansweredSaveIsStored) {
  RunningApp app;
  // The server's debug lines show when each save has reached its handler.
  app.extra["RUST_LOG"] = "info,ts_drelva_lib::server=debug";
  const auto port = static_cast<unsigned short>(app.launch());
  ASSERT_NE(port, 0) << app.process->stderr_text();
  auto call = [&](const std::string& method, const std::string& path, const std::string& token, const ojson& body) {
    return http_request(port, method, path, body.dump(),
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  };
  const std::string token = http_request(port, "POST", "/api/auth/guest").json()["token"];
  const std::string folder = call("POST", "/api/folders", token, {{"name", "F"}}).json()["id"];
  const std::string page = call("POST", "/api/folders/" + folder + "/pages", token, {{"name", "P"}}).json()["id"];
  // Fewer than the server's worker threads, so every save reaches its handler at once.
  constexpr int kSaves = 6;
  std::vector<std::string> widgets;
  for (int i = 0; i < kSaves; ++i) {
    auto made = call("POST", "/api/pages/" + page + "/widgets", token, {{"name", "T"}, {"widget_type", "text"}});
    ASSERT_EQ(made.status, 200) << made.body;
    widgets.push_back(made.json()["id"]);
  }

  // The saves wait in their handlers for the write lock this connection holds.
  SQLite::Database holder((app.data() / "data.db").string(), SQLite::OPEN_READWRITE);
  holder.setBusyTimeout(60000);
  holder.exec("BEGIN IMMEDIATE");
  const auto handled_before = occurrences(app.process->stdout_text(), "started processing request method=PUT");
  std::vector<int> answers(kSaves, -1);
  std::vector<std::jthread> clients;
  for (int i = 0; i < kSaves; ++i)
    clients.emplace_back([&, i] { answers[i] = save(port, token, widgets[i], fmt::format("held {}", i)); });
  ASSERT_TRUE(eventually([&] {
    return occurrences(app.process->stdout_text(), "started processing request method=PUT") ==
           handled_before + kSaves;
  })) << app.process->stdout_text();

  app.process->signal(SIGTERM);
  // Once the stop has closed the listening socket, the saves may go on.
  EXPECT_TRUE(eventually([&] { return refuses_connections(port); })) << app.process->stdout_text();
  holder.exec("COMMIT");
  auto status = app.process->wait(std::chrono::seconds(60));
  clients.clear();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.process->stderr_text();

  SQLite::Database db((app.data() / "data.db").string(), SQLite::OPEN_READONLY);
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE(fmt::format("save {}", i));
    SQLite::Statement stored(db, "SELECT content FROM texts WHERE widget_id = ?");
    stored.bind(1, widgets[i]);
    ASSERT_TRUE(stored.executeStep());
    const bool kept = stored.getColumn(0).getString() == fmt::format("held {}", i);
    // Handled before the stop, so answered; and stored exactly when answered as saved.
    EXPECT_EQ(answers[i], 200);
    EXPECT_EQ(kept, answers[i] == 200) << "answered " << answers[i];
  }
  const auto log = app.process->stdout_text();
  EXPECT_EQ(occurrences(log, "Drelva stopped"), 1u) << log;
  app.process.reset();
}

// What a stop does with the requests around its start, in process, the stop held at the moment no
// request may start any more and the open connections are not told yet: a request completing
// then is never run (its client sees the connection close with no answer), and an answer written
// then says `Connection: close`.
TEST(Stop, ARequestCompletingAsTheStopBeginsIsNeverRunAndAnAnswerThenSaysClose) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  bool held_running = false, release_held = false, stop_held = false, release_stop = false;
  auto wait_for = [&](const bool& flag) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
  };
  auto set = [&](bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  };
  http::ServerOptions options;
  options.on_drain = [&] {
    set(stop_held);
    wait_for(release_stop);
  };
  auto server = http::Server::bind(
      "127.0.0.1", 0,
      [&](http::Request&& req) {
        {
          std::lock_guard lock(mutex);
          ran.push_back(req.path);
        }
        if (req.path != "/held") return http::Response::text(200, "ok");
        set(held_running);
        wait_for(release_held);
        return http::Response::text(200, "held done");
      },
      options);
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  const unsigned short port = (*server)->port();
  std::jthread stopper;
  // Whatever fails below, the stop and the held handler go on (before the stopper is joined).
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{[&] {
    set(release_held);
    set(release_stop);
  }};

  net::io_context ioc;
  auto connect = [&] {
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    timeval bound{30, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return sock;
  };
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  // One answer is under way when the stop begins.
  auto held = connect();
  net::write(held, net::buffer("GET /held HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_TRUE(wait_for(held_running));
  // Another connection, answered once, has sent half of its next request's body.
  auto late = connect();
  net::write(late, net::buffer("POST /warm HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi"));
  boost::beast::flat_buffer late_buffer;
  bhttp::response<bhttp::string_body> warm;
  bhttp::read(late, late_buffer, warm);
  EXPECT_EQ(warm.result_int(), 200u);
  net::write(late, net::buffer("POST /late HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nfirst"));

  stopper = std::jthread([&] { (*server)->stop(); });
  ASSERT_TRUE(wait_for(stop_held));
  net::write(late, net::buffer(std::string("-half")));
  std::string after;
  boost::system::error_code ec;
  char chunk[4096];
  for (std::size_t n; (n = late.read_some(net::buffer(chunk), ec)), !ec;) after.append(chunk, n);
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  EXPECT_EQ(after, "");

  set(release_held);
  boost::beast::flat_buffer held_buffer;
  bhttp::response<bhttp::string_body> answer;
  bhttp::read(held, held_buffer, answer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.body(), "held done");
  EXPECT_EQ(answer[bhttp::field::connection], "close");

  set(release_stop);
  stopper.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"/held", "/warm"}));
}

}  // namespace
}  // namespace drelva::test
