// The memory reading JSON takes, while reading and after, over the size of the text read: the
// strict reader in process, 16 bodies of 2 MB sent at once to the real server (a signed-in
// route), and one large line to the command channel. Each in two shapes: nothing but tiny values
// (`[{"a":0},...]`, refused), and a document of the shape real ones have (widgets with names,
// places and texts, read; to the channel as the one text a command takes). The figures are the
// process's resident memory (VmRSS, and its peak VmHWM reset before each read) less what it
// held before, the texts to send included.
// Goal (printed beside the figures): at most 8 times the text while reading, and back within
// 64 MiB of the start after.
// Then shapes through the MCP endpoint: tables of empty and one-letter cells, cards, a layout,
// objects of 40 members, and floods of tiny values (1.9 MB of `[]`, `{}`, `""`).
// Then small calls that build far more than they read (ragged tables, Markdown, diagrams), and
// small requests that build a lot: their peak and what stays held after them.
// Last, bursts of 8, 16 and 64 calls of 2 MB at once: what the process holds after them.
// Run: build-rel/bench_json_memory_bench [MiB of the channel's line, 64 by default] [mcp: only
// the MCP shapes; mcp-safe: without the table of 100 million cells; bursts: only the bursts]
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/tokens.h"
#include "bench_backend.h"
#include "db/query.h"
#include "desktop/activation.h"
#include "domain/state.h"
#include "mcp/diagram.h"
#include "platform/command_channel.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/memory.h"

using namespace drelva;
namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGoalWhileReading = 8.0;
constexpr double kGoalHeldAfterMiB = 64.0;
constexpr int kBodies = 16;
constexpr std::size_t kBodyBytes = 2'000'000;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line[std::strlen(field)] == ':')
      return std::atof(line.c_str() + std::strlen(field) + 1) * 1024.0;
  return 0;
}

// Starts the peak over from the present size.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

const std::string kTiny = R"({"a":0})";

// A widget as a workspace holds it: an id, a name, its place on the page and a paragraph.
std::string widget(int i) {
  return fmt::format(
      R"({{"id":"{}","name":"Widget {}","widget_type":"text","x":{},"y":{},"w":6,"h":3,)"
      R"("content":"Notes of the weekly meeting, item {}: what was decided, who does what and by when."}})",
      new_uuid(), i, i % 12, i / 12, i);
}

// `[ITEM,...]` of about `bytes`.
std::string array_of(const std::function<std::string(int)>& item, std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += item(i);
  }
  return out + "]";
}

struct Figures {
  double text = 0;  // bytes read in all
  double peak = 0;  // the peak less the start
  double after = 0;
  std::string outcome;
};

Figures measure(double text_bytes, const std::function<std::string()>& read) {
  Figures f;
  f.text = text_bytes;
  // What an earlier read left free is not part of this one's start.
  give_back_memory();
  const double start = status_bytes("VmRSS");
  reset_peak();
  f.outcome = read();
  f.peak = status_bytes("VmHWM") - start;
  f.after = status_bytes("VmRSS") - start;

  return f;
}

void print(const char* what, const Figures& f) {
  const double ratio = f.peak / f.text;
  const double after_mib = f.after / kMiB;
  const bool met = ratio <= kGoalWhileReading && after_mib <= kGoalHeldAfterMiB;
  std::printf("  %-34s %7.1f MiB read: peak +%7.1f MiB (%5.2fx), after %+7.1f MiB  %-9s %s\n", what, f.text / kMiB,
              f.peak / kMiB, ratio, after_mib, met ? "met" : "MISSED", f.outcome.c_str());
}

// A request whose values are far larger than its text: its peak and what stays held after.
void print_built(const char* what, std::size_t request_bytes, const Figures& f) {
  const double after_mib = f.after / kMiB;
  std::printf("  %-50s %7zu B sent: peak +%7.1f MiB, after %+7.1f MiB  %-6s %s\n", what, request_bytes,
              f.peak / kMiB, after_mib, after_mib <= kGoalHeldAfterMiB ? "met" : "MISSED", f.outcome.c_str());
}

// One HTTP/1.1 request on its own connection; the whole reply.
std::string http_exchange(unsigned short port, const std::string& path, const std::string& token,
                          const std::string& body, const char* method = "POST") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, port, token, body.size());
  std::string_view parts[] = {head, body};
  for (std::string_view part : parts)
    while (!part.empty()) {
      ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// The status line of the reply.
std::string http_post(unsigned short port, const std::string& path, const std::string& token, const std::string& body) {
  const std::string reply = http_exchange(port, path, token, body);
  return reply.substr(0, reply.find("\r\n"));
}

// The body of the reply, read as JSON (null when it is none).
ojson http_json(unsigned short port, const std::string& path, const std::string& token, const std::string& body) {
  const std::string reply = http_exchange(port, path, token, body);
  const auto start = reply.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  auto parsed = parse_stored_json(std::string_view(reply).substr(start + 4));
  return parsed ? std::move(*parsed) : ojson(nullptr);
}

std::string unix_call(const fs::path& socket_path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, 100);
}

void in_process(std::size_t bytes) {
  std::printf("\nThe strict reader in process:\n");
  for (auto [what, text] : {std::pair{"tiny values", array_of([](int) { return kTiny; }, bytes)},
                            std::pair{"widgets", array_of(widget, bytes)}}) {
    print(what, measure(static_cast<double>(text.size()), [&] {
            JobMemory memory;
            std::string outcome;
            {
              auto parsed = parse_json_strict(text);
              outcome = parsed ? fmt::format("read {} values", parsed->size()) : parsed.error().message;
            }
            // As the server and the channel do once the values are freed.
            memory.done();
            return outcome;
          }));
  }
}

// The size of the value stored last: a widget's data or a text's document.
using StoredBytes = std::function<double()>;

void through_mcp(unsigned short port, const std::string& session, const StoredBytes& stored, bool ragged,
                 bool only_bursts);

// The bodies to a plain route, then (`bodies` false: only) the MCP shapes.
void through_http(bool bodies, bool ragged, bool only_bursts) {
  const fs::path root = fs::temp_directory_path() / ("drelva-bench-" + new_uuid());
  auto backend = bench::bench_backend(root);
  std::jthread task([backend](std::stop_token stop) { (void)serve_backend(*backend, stop, 0); });
  while (backend->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string guest;
  {
    auto state = current_workspace_state(*backend);
    auto conn = state->db->get();
    if (conn)
      guest = db::query_one(conn->db(), "SELECT id FROM users WHERE username = 'guest'",
                            [](const db::Row& r) { return r.text("id"); })
                  .value_or("");
  }
  const std::string token = create_token("bench-secret", guest, "guest", std::nullopt).value_or("");
  const unsigned short port = backend->bound_port.load();

  if (bodies) std::printf("\n%d bodies of %zu bytes at once to POST /api/folders (the real server):\n", kBodies, kBodyBytes);
  for (auto [what, notes] : {std::pair{"tiny values", array_of([](int) { return kTiny; }, kBodyBytes - 100)},
                             std::pair{"widgets", array_of(widget, kBodyBytes - 100)}}) {
    if (!bodies) break;
    const std::string body = R"({"name":"Bench","notes":)" + notes + "}";
    print(what, measure(static_cast<double>(body.size()) * kBodies, [&] {
            std::vector<std::string> statuses(kBodies);
            {
              std::vector<std::jthread> clients;
              for (int i = 0; i < kBodies; ++i)
                clients.emplace_back([&, i] {
                  statuses[static_cast<std::size_t>(i)] = http_post(port, "/api/folders", token, body);
                });
            }
            return statuses.front().substr(statuses.front().find(' ') + 1);
          }));
  }
  const StoredBytes stored = [backend] {
    auto state = current_workspace_state(*backend);
    auto conn = state->db->get();
    if (!conn) return 0.0;
    return static_cast<double>(
        db::query_one(conn->db(),
                      "SELECT ifnull(n, 0) AS n FROM (SELECT length(data) AS n, updated_at FROM widgets UNION ALL "
                      "SELECT length(content_json), updated_at FROM texts) ORDER BY updated_at DESC, n DESC LIMIT 1",
                      [](const db::Row& r) { return r.i64("n"); })
            .value_or(0));
  };
  through_mcp(port, token, stored, ragged, only_bursts);
  task.request_stop();
  task.join();
  backend.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

// `count` rows of `cells` cells each, a cell's text given by `cell(row, column)`.
std::string sheet(int count, int cells, const std::function<std::string(int, int)>& cell) {
  std::string out = "[";
  for (int row = 0; row < count; ++row) {
    if (row) out += ',';
    out += '[';
    for (int column = 0; column < cells; ++column) {
      if (column) out += ',';
      out += cell(row, column);
    }
    out += ']';
  }
  return out + "]";
}

// Rows of 20 cells until the text passes `bytes`; one cell in ten "x" when `sparse`, else all.
std::string letter_sheet(std::size_t bytes, bool sparse) {
  const int rows = static_cast<int>(bytes / (sparse ? 63 : 81));
  return sheet(rows, 20, [&](int row, int column) {
    return !sparse || (row * 20 + column) % 10 == 3 ? std::string(R"("x")") : std::string(R"("")");
  });
}

std::string card(int i) {
  return fmt::format(R"({{"id":"task-{}","title":"Task {} of the release","priority":"medium","points":3,)"
                     R"("columnId":"todo","order":{}}})",
                     i, i, i);
}

std::string layout_item(int i) {
  return fmt::format(R"({{"id":"{}","order_index":{},"column_span":6,"row_span":3,"column_offset":{}}})", new_uuid(), i,
                     i % 6);
}

std::string forty_members(int i) {
  std::string out = "{";
  for (int m = 0; m < 40; ++m) out += fmt::format(R"({}"m{:02}":{})", m ? "," : "", m, i % 10);
  return out + "}";
}

// What a JSON-RPC reply says, shortly: the error's code and message, or the tool's text.
std::string rpc_outcome(const ojson& reply, std::size_t shown = 70) {
  if (const ojson* error = json_member(reply, "error"))
    return fmt::format("error {}: {}", error->value("code", 0), error->value("message", ""));
  const ojson* result = json_member(reply, "result");
  if (!result) return "(no reply)";
  if (const ojson* content = json_member(*result, "content"); content && content->is_array() && !content->empty())
    return fmt::format("{}{}", result->value("isError", false) ? "tool error: " : "",
                       (*content)[0].value("text", "").substr(0, shown));
  return "answered";
}

// Bursts of 2 MB add_table_widget calls at once, more than the server's workers: no one job
// grows the process by much beside the others, the burst does. What stays held after it, and
// after one more small call.
void bursts(unsigned short port, const std::string& rpc_path, const std::string& token,
            const std::function<std::string(const std::string&)>& table) {
  // 14,000 rows of 20 short cells: just under the body limit, and within a table's cells.
  const std::string burst_sheet = table(sheet(14'000, 20, [](int, int) { return std::string(R"("cell")"); }));
  const std::string list_tools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  constexpr double kGoalHeldAfterBurstMiB = 80;
  std::printf("\nBursts of %.1f MB add_table_widget calls at once (goal: held after within %.0f MiB):\n",
              static_cast<double>(burst_sheet.size()) / 1e6, kGoalHeldAfterBurstMiB);
  for (int calls : {8, 16, 64}) {
    double after_burst = 0;
    const Figures f = measure(static_cast<double>(burst_sheet.size()) * calls, [&] {
      const double start = status_bytes("VmRSS");
      std::vector<std::string> outcomes(static_cast<std::size_t>(calls));
      {
        std::vector<std::jthread> clients;
        for (int i = 0; i < calls; ++i)
          clients.emplace_back([&, i] {
            outcomes[static_cast<std::size_t>(i)] = rpc_outcome(http_json(port, rpc_path, token, burst_sheet), 30);
          });
      }
      after_burst = status_bytes("VmRSS") - start;
      (void)http_json(port, rpc_path, token, list_tools);
      const auto added = std::count_if(outcomes.begin(), outcomes.end(),
                                       [](const std::string& o) { return o.starts_with("Added"); });
      return fmt::format("{} of {} added", added, calls);
    });
    std::printf("  %2d calls: peak +%7.1f MiB, after %+7.1f MiB, after one more call %+7.1f MiB  %-6s %s\n", calls,
                f.peak / kMiB, after_burst / kMiB, f.after / kMiB,
                std::max(after_burst, f.after) / kMiB <= kGoalHeldAfterBurstMiB ? "met" : "MISSED", f.outcome.c_str());
  }
}

// Shapes of real documents and of hostile bodies through the real MCP endpoint, one call at a
// time: what reading them takes per byte of text.
void through_mcp(unsigned short port, const std::string& session, const StoredBytes& stored, bool ragged,
                 bool only_bursts) {
  const ojson made = http_json(port, "/api/mcp/tokens", session, R"({"name":"bench"})");
  const std::string token = made.value("token", "");
  const std::string rpc_path = "/mcp";
  auto call_text = [&](const std::string& tool, const std::string& arguments) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
                       tool, arguments);
  };
  auto id_in = [](const ojson& reply, std::string_view marker) {
    const std::string text = rpc_outcome(reply, std::string::npos);
    auto at = text.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    return text.substr(at, text.find(')', at) - at);
  };
  const std::string folder =
      id_in(http_json(port, rpc_path, token, call_text("create_folder", R"({"name":"Bench"})")), "folder_id: ");
  const std::string page = id_in(
      http_json(port, rpc_path, token, call_text("create_page", fmt::format(R"({{"folder_id":"{}","name":"Sheets"}})", folder))),
      "page_id: ");
  auto table = [&](const std::string& rows) {
    return call_text("add_table_widget", fmt::format(R"({{"page_id":"{}","name":"Sheet","rows":{}}})", page, rows));
  };
  if (only_bursts) return bursts(port, rpc_path, token, table);
  // A member `search` does not read: the figure is the endpoint's reading alone.
  auto carried = [&](const std::string& value) {
    return call_text("search", fmt::format(R"({{"query":"nothing here","carried":{}}})", value));
  };
  auto listed = [](const std::string& value) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{{"carried":{}}}}})", value);
  };
  constexpr std::size_t kFlood = 1'900'000;
  const std::pair<const char*, std::string> shapes[] = {
      {"table 10,000 x 20 of \"\"", table(sheet(10'000, 20, [](int, int) { return std::string(R"("")"); }))},
      {"sparse sheet (1 cell in 10 \"x\")", table(letter_sheet(1'500'000, true))},
      {"one-letter sheet", table(letter_sheet(1'500'000, false))},
      {"list of cards (carried)", carried(array_of(card, 1'000'000))},
      {"layout of 2,000 widgets (carried)", carried(array_of(layout_item, 2000 * 100))},
      {"5,000 objects of 40 members (list)", listed(array_of(forty_members, 5000 * 280))},
      {"[] elements (list)", listed(array_of([](int) { return std::string("[]"); }, kFlood))},
      {"{} elements (list)", listed(array_of([](int) { return std::string("{}"); }, kFlood))},
      {"\"\" elements (list)", listed(array_of([](int) { return std::string(R"("")"); }, kFlood))},
      {"\"\" elements (carried)", carried(array_of([](int) { return std::string(R"("")"); }, kFlood))},
  };
  std::printf("\nShapes through the MCP endpoint (the real server), one call at a time:\n");
  for (const auto& [what, body] : shapes)
    print(what, measure(static_cast<double>(body.size()), [&] { return rpc_outcome(http_json(port, rpc_path, token, body)); }));

  // Small calls that build more than they read: a header row of many cells over empty rows
  // (padded to its width), Markdown of one-character lines, and a diagram of compressed pages
  // read back expanded. `built` is the value the call stored (or, for the
  // diagram, the reply's size), per byte of the call.
  auto ragged_table = [&](int cells, int empty_rows) {
    std::string rows = "[" + sheet(1, cells, [](int, int) { return std::string(R"("h")"); }).substr(1);
    rows.pop_back();
    for (int i = 0; i < empty_rows; ++i) rows += ",[]";
    return table(rows + "]");
  };
  auto text_widget = [&](const std::string& line, std::size_t bytes) {
    std::string content;
    while (content.size() < bytes) content += line;
    return call_text("add_text_widget", fmt::format(R"({{"page_id":"{}","name":"Notes","content":{}}})", page,
                                                    dump_json(ojson(content))));
  };
  // Pages of 16,000,000 "a" each, compressed as the diagram editor stores them, after one plain page.
  auto diagram = [&](int pages) {
    const std::string packed = mcp::compress_diagram_page(std::string(16'000'000, 'a'));
    std::string xml = R"(<mxfile><diagram id="p0"><mxGraphModel><root><mxCell id="0"/></root></mxGraphModel></diagram>)";
    for (int i = 1; i <= pages; ++i) xml += fmt::format(R"(<diagram id="p{}">{}</diagram>)", i, packed);
    return call_text("add_diagram", fmt::format(R"({{"page_id":"{}","name":"Flow","xml":{}}})", page,
                                                dump_json(ojson(xml + "</mxfile>"))));
  };
  std::vector<std::pair<std::string, std::string>> growing = {
      {"ragged: 10,000 cells + 1,000 []", ragged_table(10'000, 1'000)},
      {"Markdown: \"-\\n\" x 150,000", text_widget("-\n", 300'000)},
      {"Markdown: \"a  \\n\" x 75,000", text_widget("a  \n", 300'000)},
  };
  auto board = [&](std::size_t bytes) {
    return call_text("add_scrum_board", fmt::format(R"({{"page_id":"{}","name":"Board","tasks":{}}})", page,
                                                    array_of([](int) { return std::string(R"({"title":"a"})"); }, bytes)));
  };
  auto calendar = [&](std::size_t bytes) {
    return call_text("add_calendar", fmt::format(R"({{"page_id":"{}","name":"Dates","events":{}}})", page,
                                                 array_of([](int) {
                                                   return std::string(R"({"title":"a","start":"2026-01-01","all_day":true})");
                                                 }, bytes)));
  };
  growing.push_back({"board: 1 MB of {\"title\":\"a\"}", board(1'000'000)});
  // The largest of each that is taken: where the growth per byte is worst now.
  growing.push_back({"bound: 708 cells + 705 []", ragged_table(708, 705)});
  growing.push_back({"bound: Markdown \"-\\n\" x 100,000", text_widget("-\n", 200'000)});
  growing.push_back({"bound: board of 20,000 tasks", board(20'000 * 14)});
  growing.push_back({"calendar: 1 MB of all-day events", calendar(1'000'000)});
  // Before the bound, this one took 5.4 GiB and ended the process.
  if (ragged) growing.insert(growing.begin() + 1, {"ragged: 1,000 cells + 100,000 []", ragged_table(1'000, 100'000)});
  std::printf("\nSmall calls that build more than they read (built: the value stored):\n");
  for (const auto& [what, body] : growing) {
    double built = 0;
    bool refused = false;
    print(what.c_str(), measure(static_cast<double>(body.size()), [&] {
            std::string outcome = rpc_outcome(http_json(port, rpc_path, token, body));
            refused = outcome.starts_with("tool error");
            built = stored();
            return outcome;
          }));
    if (refused)
      std::printf("  %-34s built nothing (refused)\n", "");
    else
      std::printf("  %-34s built %.1f MiB (%.1f per byte of the call)\n", "", built / kMiB,
                  built / static_cast<double>(body.size()));
  }
  {
    const std::string body = diagram(12);
    const std::string widget_id = id_in(http_json(port, rpc_path, token, body), "widget_id: ");
    const std::string read = call_text("read_widget", fmt::format(R"({{"widget_id":"{}"}})", widget_id));
    double built = 0;
    print("diagram: 12 compressed pages, read", measure(static_cast<double>(body.size()), [&] {
            const ojson reply = http_json(port, rpc_path, token, read);
            built = static_cast<double>(rpc_outcome(reply, std::string::npos).size());
            return rpc_outcome(reply);
          }));
    std::printf("  %-34s reply %.2f MiB (%.2f per byte of the stored call)\n", "", built / kMiB,
                built / static_cast<double>(body.size()));
  }
  // Small requests that build far more than they carry: what stays held after them is what
  // the process keeps of their peak.
  std::printf("\nSmall requests that build a lot, one at a time (goal: held after within %.0f MiB):\n",
              kGoalHeldAfterMiB);
  for (auto [what, call] : {std::pair{"add_table_widget: 10,000 cells + 1,000 empty rows", ragged_table(10'000, 1'000)},
                            std::pair{"add_table_widget: 200 cells + 1,000 empty rows", ragged_table(200, 1'000)}})
    print_built(what, call.size(), measure(static_cast<double>(call.size()), [&] {
                  return rpc_outcome(http_json(port, rpc_path, token, call));
                }));
  // A page of three stored tables of 10,000 x 20 empty cells, read by a request with no body.
  const std::string reads = id_in(
      http_json(port, rpc_path, token, call_text("create_page", fmt::format(R"({{"folder_id":"{}","name":"Reads"}})", folder))),
      "page_id: ");
  const std::string stored_sheet = sheet(10'000, 20, [](int, int) { return std::string(R"("")"); });
  for (int copy = 0; copy < 3; ++copy)
    (void)http_json(port, rpc_path, token,
                    call_text("add_table_widget", fmt::format(R"({{"page_id":"{}","name":"Sheet","rows":{}}})", reads, stored_sheet)));
  const std::string widgets_path = fmt::format("/api/pages/{}/widgets", reads);
  print_built("GET /api/pages/:id/widgets (3 tables)", widgets_path.size(), measure(0, [&] {
                const std::string reply = http_exchange(port, widgets_path, session, "", "GET");
                return fmt::format("{} ({:.1f} MiB)", reply.substr(9, 3), static_cast<double>(reply.size()) / kMiB);
              }));

  bursts(port, rpc_path, token, table);
}

void through_channel(std::size_t bytes) {
  const fs::path data = fs::temp_directory_path() / ("drelva-bench-" + new_uuid());
  fs::create_directories(data);
  {
    auto channel = platform::CommandChannel::open(
        data, [](const std::string&, const json& args) -> platform::CommandReply { return ojson(args.size()); });
    if (!channel) {
      std::printf("no command channel\n");
      return;
    }
    std::printf("\nOne command line of %zu MiB to the command channel:\n", bytes >> 20);
    // What real lines carry: commands take texts, so a workspace's file travels as one.
    for (auto [what, items] : {std::pair{"tiny values", array_of([](int) { return kTiny; }, bytes)},
                               std::pair{"widgets as a text", dump_json(json(array_of(widget, bytes)))}}) {
      const std::string line = R"({"command":"count","args":{"items":)" + items + "}}\n";
      std::string().swap(items);
      print(what, measure(static_cast<double>(line.size()),
                          [&] { return unix_call(platform::command_socket_path(data), line); }));
    }
  }
  std::error_code ec;
  fs::remove_all(data, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t channel_mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 64;
  tune_allocator();  // as the application's start does
  std::printf("Memory while reading JSON and after, over the text read (goal: at most %.0fx while reading, "
              "within %.0f MiB of the start after)\n",
              kGoalWhileReading, kGoalHeldAfterMiB);
  const bool all = argc <= 2 || std::string_view(argv[2]).substr(0, 3) != "mcp";
  // "mcp-safe" leaves out the table that ended the process before it was bounded.
  const bool ragged = argc <= 2 || std::string_view(argv[2]) != "mcp-safe";
  // "bursts": only the bursts of calls at once.
  const bool only_bursts = argc > 2 && std::string_view(argv[2]) == "bursts";
  if (all && !only_bursts) in_process(std::size_t{16} << 20);
  through_http(all && !only_bursts, ragged, only_bursts);
  if (all && !only_bursts) through_channel(channel_mib << 20);
  return 0;
}
