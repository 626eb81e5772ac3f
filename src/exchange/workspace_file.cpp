#include "exchange/workspace_file.h"

#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "exchange/json_reader.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::exchange {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr int kIndentWidth = 2;

void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent * kIndentWidth), ' '); }

void write_string_bytes(std::string& out, std::string_view s) { append_json_string(out, s); }

// Stored text is normally valid UTF-8; anything else is written with U+FFFD, as a JSON text
// must be UTF-8.
void write_string(std::string& out, std::string_view s) {
  if (is_valid_utf8(s)) write_string_bytes(out, s);
  else write_string_bytes(out, utf8_lossy(s));
}

void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) write_string(out, *s);
  else out += "null";
}

// Writes an object's members one per line; `close` ends it.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }
  std::string& key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    pad(out_, indent_ + 1);
    write_string(out_, name);
    out_ += ": ";
    return out_;
  }
  void close() {
    if (!first_) {
      out_ += '\n';
      pad(out_, indent_);
    }
    out_ += '}';
  }
  int inner() const { return indent_ + 1; }

 private:
  std::string& out_;
  int indent_;
  bool first_ = true;
};

template <typename T, typename F>
void write_array(std::string& out, const std::vector<T>& items, int indent, F&& write_item) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i ? ",\n" : "\n";
    pad(out, indent + 1);
    write_item(items[i], indent + 1);
  }
  out += '\n';
  pad(out, indent);
  out += ']';
}

void write_widget(std::string& out, const WidgetFile& w, int indent) {
  ObjectWriter o(out, indent);
  write_string(o.key("name"), w.name);
  write_string(o.key("widget_type"), w.widget_type);
  fmt::format_to(std::back_inserter(o.key("column_span")), "{}", w.column_span);
  fmt::format_to(std::back_inserter(o.key("row_span")), "{}", w.row_span);
  if (w.column_offset) fmt::format_to(std::back_inserter(o.key("column_offset")), "{}", *w.column_offset);
  else o.key("column_offset") += "null";
  write_optional(o.key("background_color"), w.background_color);
  o.key("read_only") += w.read_only ? "true" : "false";
  write_pretty_json(o.key("data"), w.data, o.inner());
  if (w.text) {
    ObjectWriter t(o.key("text"), o.inner());
    write_string(t.key("content"), w.text->content);
    write_pretty_json(t.key("content_json"), w.text->content_json, t.inner());
    t.close();
  }
  if (w.markdown) write_string(o.key("markdown"), *w.markdown);
  o.close();
}

void write_page(std::string& out, const PageFile& p, int indent) {
  ObjectWriter o(out, indent);
  write_string(o.key("name"), p.name);
  write_optional(o.key("color"), p.color);
  write_optional(o.key("icon"), p.icon);
  write_array(o.key("widgets"), p.widgets, o.inner(), [&](const WidgetFile& w, int i) { write_widget(out, w, i); });
  o.close();
}

void write_folder(std::string& out, const FolderFile& f, int indent) {
  ObjectWriter o(out, indent);
  write_string(o.key("name"), f.name);
  write_optional(o.key("color"), f.color);
  serialize_folder_files(o.key("folders"), f.folders, o.inner());
  write_array(o.key("pages"), f.pages, o.inner(), [&](const PageFile& p, int i) { write_page(out, p, i); });
  o.close();
}

}  // namespace

void write_pretty_json(std::string& out, const ojson& value, int indent) {
  switch (value.type()) {
    case ojson::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      ObjectWriter o(out, indent);
      for (const auto& [key, member] : value.items()) write_pretty_json(o.key(key), member, o.inner());
      o.close();
      return;
    }
    case ojson::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        out += first ? "\n" : ",\n";
        first = false;
        pad(out, indent + 1);
        write_pretty_json(out, element, indent + 1);
      }
      out += '\n';
      pad(out, indent);
      out += ']';
      return;
    }
    case ojson::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case ojson::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case ojson::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case ojson::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case ojson::value_t::number_float: out += value.dump(); return;
    default: out += "null"; return;
  }
}

void serialize_folder_files(std::string& out, const std::vector<FolderFile>& folders, int indent) {
  write_array(out, folders, indent, [&](const FolderFile& f, int i) { write_folder(out, f, i); });
}

std::string serialize_workspace_file(const WorkspaceFile& file) {
  std::string out;
  ObjectWriter o(out, 0);
  write_string(o.key("format"), file.format);
  fmt::format_to(std::back_inserter(o.key("version")), "{}", file.version);
  write_string(o.key("name"), file.name);
  write_string(o.key("exported_at"), file.exported_at);
  serialize_folder_files(o.key("folders"), file.folders, o.inner());
  o.close();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

struct RecordSpec {
  const char* name;
  std::span<const char* const> fields;
  std::uint32_t required;  // bit i: field i has no read default

  int index(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (key == fields[i]) return static_cast<int>(i);
    return -1;
  }
};

constexpr std::array<const char*, 5> kWorkspaceFields{"format", "version", "name", "exported_at", "folders"};
constexpr std::array<const char*, 4> kFolderFields{"name", "color", "folders", "pages"};
constexpr std::array<const char*, 4> kPageFields{"name", "color", "icon", "widgets"};
constexpr std::array<const char*, 10> kWidgetFields{"name",      "widget_type",      "column_span", "row_span",
                                                    "column_offset", "background_color", "read_only",
                                                    "data",      "text",             "markdown"};
constexpr std::array<const char*, 2> kTextFields{"content", "content_json"};

const RecordSpec kWorkspaceSpec{"WorkspaceFile", kWorkspaceFields, 0b11};
const RecordSpec kFolderSpec{"FolderFile", kFolderFields, 0b1};
const RecordSpec kPageSpec{"PageFile", kPageFields, 0b1};
const RecordSpec kWidgetSpec{"WidgetFile", kWidgetFields, 0b10};
const RecordSpec kTextSpec{"TextFile", kTextFields, 0};

class ExportReader {
 public:
  explicit ExportReader(std::string_view text) : json_(text, kMaxExportDepth) {}

  JsonReader& json() { return json_; }

  // A wrong-type error for the next value.
  std::unexpected<ReadError> wrong_type(const char* expected) {
    TextPos at = json_.next_pos();
    auto found = json_.describe_next();
    if (!found) return std::unexpected(std::move(found).error());
    return JsonReader::shape(fmt::format("invalid type: {}, expected {}", *found, expected), at);
  }

  ReadStatus text(std::string& out) {
    if (json_.peek() != '"') return wrong_type("a string");
    out = TRY(json_.string());
    return {};
  }
  ReadStatus optional_text(std::optional<std::string>& out) {
    if (json_.peek() == 'n') {
      TRY(json_.literal("null"));
      out.reset();
      return {};
    }
    std::string s;
    TRY(text(s));
    out = std::move(s);
    return {};
  }
  ReadStatus integer(std::int64_t& out) {
    int c = json_.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return wrong_type("i64");
    TextPos at = json_.here();
    std::string_view n = TRY(json_.number());
    if (JsonReader::is_integer_literal(n)) {
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), out);
      if (ec == std::errc() && p == n.data() + n.size()) return {};
    }
    return JsonReader::shape(
        fmt::format("invalid type: {} `{}`, expected i64", JsonReader::is_integer_literal(n) ? "integer" : "floating point", n),
        at);
  }
  ReadStatus optional_integer(std::optional<std::int64_t>& out) {
    if (json_.peek() == 'n') {
      TRY(json_.literal("null"));
      out.reset();
      return {};
    }
    std::int64_t v = 0;
    TRY(integer(v));
    out = v;
    return {};
  }
  ReadStatus boolean(bool& out) {
    int c = json_.peek();
    if (c == 't') {
      TRY(json_.literal("true"));
      out = true;
      return {};
    }
    if (c == 'f') {
      TRY(json_.literal("false"));
      out = false;
      return {};
    }
    return wrong_type("a boolean");
  }
  ReadStatus free(ojson& out) {
    out = TRY(json_.free_value());
    return {};
  }

  template <typename T, typename F>
  ReadStatus list(std::vector<T>& out, F&& read_item) {
    if (json_.peek() != '[') return wrong_type("a sequence");
    TRY(json_.array([&](std::size_t) -> ReadStatus {
      T item;
      TRY(read_item(item));
      out.push_back(std::move(item));
      return {};
    }));
    return {};
  }

  // A record given as an object or as an array of its member values in table order.
  template <typename F>
  ReadStatus record(const RecordSpec& spec, F&& read_field) {
    int c = json_.peek();
    TextPos start = json_.here();
    std::size_t count = spec.fields.size();
    if (c == '{') {
      std::uint32_t seen = 0;
      TextPos close = TRY(json_.object([&](const std::string& key, const TextPos& key_at) -> ReadStatus {
        int i = spec.index(key);
        if (i < 0) return json_.skip_value();
        if (seen & (1u << i)) return JsonReader::shape(fmt::format("duplicate field `{}`", key), key_at);
        seen |= 1u << i;
        return read_field(static_cast<std::size_t>(i));
      }));
      for (std::size_t i = 0; i < count; ++i)
        if ((spec.required >> i & 1u) && !(seen >> i & 1u))
          return JsonReader::shape(fmt::format("missing field `{}`", spec.fields[i]), close);
      return {};
    }
    if (c == '[') {
      std::size_t given = 0;
      TRY(json_.array([&](std::size_t i) -> ReadStatus {
        given = i + 1;
        if (i < count) return read_field(i);
        return json_.skip_value();
      }));
      if (given > count)
        return JsonReader::shape(fmt::format("invalid length {}, expected fewer elements in array", given), start);
      for (std::size_t i = given; i < count; ++i)
        if (spec.required >> i & 1u)
          return JsonReader::shape(
              fmt::format("invalid length {}, expected struct {} with {} elements", given, spec.name, count), start);
      return {};
    }
    return wrong_type(fmt::format("struct {}", spec.name).c_str());
  }

  ReadStatus text_file(TextFile& t) {
    return record(kTextSpec, [&](std::size_t i) -> ReadStatus {
      if (i == 0) return text(t.content);
      return free(t.content_json);
    });
  }

  ReadStatus widget(WidgetFile& w) {
    return record(kWidgetSpec, [&](std::size_t i) -> ReadStatus {
      switch (i) {
        case 0: return text(w.name);
        case 1: return text(w.widget_type);
        case 2: return integer(w.column_span);
        case 3: return integer(w.row_span);
        case 4: return optional_integer(w.column_offset);
        case 5: return optional_text(w.background_color);
        case 6: return boolean(w.read_only);
        case 7: return free(w.data);
        case 8: {
          if (json_.peek() == 'n') {
            TRY(json_.literal("null"));
            w.text.reset();
            return {};
          }
          TextFile t;
          TRY(text_file(t));
          w.text = std::move(t);
          return {};
        }
        default: return optional_text(w.markdown);
      }
    });
  }

  ReadStatus page(PageFile& p) {
    return record(kPageSpec, [&](std::size_t i) -> ReadStatus {
      switch (i) {
        case 0: return text(p.name);
        case 1: return optional_text(p.color);
        case 2: return optional_text(p.icon);
        default: return list(p.widgets, [&](WidgetFile& w) { return widget(w); });
      }
    });
  }

  ReadStatus folder(FolderFile& f) {
    return record(kFolderSpec, [&](std::size_t i) -> ReadStatus {
      switch (i) {
        case 0: return text(f.name);
        case 1: return optional_text(f.color);
        case 2: return list(f.folders, [&](FolderFile& sub) { return folder(sub); });
        default: return list(f.pages, [&](PageFile& p) { return page(p); });
      }
    });
  }

  ReadStatus workspace(WorkspaceFile& file) {
    TRY(record(kWorkspaceSpec, [&](std::size_t i) -> ReadStatus {
      switch (i) {
        case 0: return text(file.format);
        case 1: return integer(file.version);
        case 2: return text(file.name);
        case 3: return text(file.exported_at);
        default: return list(file.folders, [&](FolderFile& f) { return folder(f); });
      }
    }));
    return json_.finish();
  }

 private:
  JsonReader json_;
};

bool is_plain_json(std::string_view text) {
  JsonReader reader(text, kMaxExportDepth);
  return reader.skip_value() && reader.finish();
}

std::unexpected<AppError> refuse(std::string message) { return fail(AppError::bad_request(std::move(message))); }

}  // namespace

Result<WorkspaceFile> parse_workspace_export(std::string_view text) {
  if (!is_valid_utf8(text)) return refuse(kNotJsonMessage);
  WorkspaceFile file;
  file.format.clear();
  file.version = 0;
  ExportReader reader(text);
  if (auto read = reader.workspace(file); !read) {
    const ReadError& error = read.error();
    // A syntax error would stop the plain reading at the same place, so only a shape error
    // needs the second reading.
    if (error.syntax || !is_plain_json(text)) return refuse(kNotJsonMessage);
    return refuse(fmt::format("This file isn't a Drelva workspace export ({} at {}).", error.what,
                              reader.json().where(error.at)));
  }
  if (file.format != kExportFormat) return refuse(kNotExportMessage);
  if (file.version > kExportVersion) return refuse(kNewerVersionMessage);
  return file;
}

std::optional<ojson> parse_free_json(std::string_view text, int max_depth) {
  JsonReader reader(text, max_depth);
  auto value = reader.free_value();
  if (!value || !reader.finish()) return std::nullopt;
  return std::move(*value);
}

}  // namespace drelva::exchange
