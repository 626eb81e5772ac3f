#include "exchange/workspace_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "exchange/free_json.h"
#include "exchange/json_reader.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace drelva::exchange {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr int kIndentWidth = 2;
// A name in a message keeps this many characters.
constexpr std::size_t kNamedCharacters = 60;
// Reserved per record beyond its texts: member names, indentation, numbers.
constexpr std::size_t kRecordOverhead = 320;
// Re-indenting puts a line break and its indentation in front of every member and element.
constexpr std::size_t kPrettyGrowth = 2;

void pad(std::string& out, int indent) { out.append(static_cast<std::size_t>(indent * kIndentWidth), ' '); }

// Stored text is normally valid UTF-8; anything else is written with U+FFFD, as a JSON text
// must be UTF-8. One pass checks and escapes.
void write_string(std::string& out, std::string_view s) {
  if (!append_valid_json_string(out, s)) append_json_string(out, utf8_lossy(s));
}

void write_optional(std::string& out, const std::optional<std::string_view>& s) {
  if (s) write_string(out, *s);
  else out += "null";
}

void write_integer(std::string& out, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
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

// Widgets given while the file is written, and where the text goes. Their sizes are known only
// then: once the first pages are written, a whole output is reserved at their average size per
// page (a larger page later grows it as usual). With a sink, the text is handed on whenever it
// holds a piece, between two records, elements or members.
struct Stream {
  const PageWidgets& widgets;
  std::size_t pages = 0;
  std::size_t written = 0;
  const ExportSink* sink = nullptr;
  Status failed;  // the sink's error, once it gave one

  // Hands on what `out` holds and empties it; false once the sink failed.
  bool hand_on(std::string& out) {
    if (auto taken = (*sink)(out); !taken) {
      failed = std::move(taken);
      return false;
    }
    out.clear();
    return true;
  }
};
constexpr std::size_t kSamplePages = 16;

// The sink's share of a long text: a piece once the output holds one.
Status make_room(std::string& out, Stream* stream) {
  if (!stream || !stream->sink || out.size() < kExportPiece) return {};
  if (!stream->hand_on(out)) return stream->failed;
  return {};
}

template <typename T, typename F>
Status write_array(std::string& out, const std::vector<T>& items, int indent, Stream* stream, F&& write_item) {
  if (items.empty()) {
    out += "[]";
    return {};
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    TRY(make_room(out, stream));
    out += i ? ",\n" : "\n";
    pad(out, indent + 1);
    TRY(write_item(items[i], indent + 1));
  }
  out += '\n';
  pad(out, indent);
  out += ']';
  return {};
}

// Stored JSON as the file writes it, null for what isn't JSON: Written, TooDeep when it is nested
// too deep to be read back, Stopped when the sink failed. Handed on in pieces with a sink: deep
// indentation makes a long array many times its stored size.
FreeJson write_free(std::string& out, const std::optional<std::string_view>& text, int indent, Stream* stream) {
  if (text) {
    FreeJson written =
        stream && stream->sink
            ? rewrite_free_json(out, *text, indent, kMaxExportDepth, kExportPiece,
                                [stream](std::string& full) { return stream->hand_on(full); })
            : rewrite_free_json(out, *text, indent, kMaxExportDepth);
    if (written != FreeJson::NotJson) return written;
  }
  out += "null";
  return FreeJson::Written;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

Status write_widget(std::string& out, const WidgetView& w, const std::optional<std::string>& markdown,
                    const PageFile& page, int indent, Stream* stream) {
  auto written = [&](FreeJson free) -> Status {
    if (free == FreeJson::Stopped) return stream->failed;
    if (free == FreeJson::Written) return {};
    return fail(AppError::bad_request(
        fmt::format("Couldn't export the widget '{}' on the page '{}': its data is nested deeper than {} levels.",
                    utf8_shortened(w.name, kNamedCharacters), utf8_shortened(page.name, kNamedCharacters),
                    kMaxExportDepth)));
  };
  ObjectWriter o(out, indent);
  write_string(o.key("name"), w.name);
  write_string(o.key("widget_type"), w.widget_type);
  write_integer(o.key("column_span"), w.column_span);
  write_integer(o.key("row_span"), w.row_span);
  if (w.column_offset) write_integer(o.key("column_offset"), *w.column_offset);
  else o.key("column_offset") += "null";
  write_optional(o.key("background_color"), w.background_color);
  o.key("read_only") += w.read_only ? "true" : "false";
  TRY(written(write_free(o.key("data"), w.data, o.inner(), stream)));
  if (w.has_text) {
    ObjectWriter t(o.key("text"), o.inner());
    write_string(t.key("content"), w.content);
    TRY(written(write_free(t.key("content_json"), w.content_json, t.inner(), stream)));
    t.close();
  }
  if (markdown) write_string(o.key("markdown"), *markdown);
  o.close();
  return {};
}

Status write_widget(std::string& out, const WidgetFile& w, const PageFile& page, int indent) {
  WidgetView v{w.name,          w.widget_type, w.column_span, w.row_span, w.column_offset, view(w.background_color),
               w.read_only,     view(w.data),  w.text.has_value(), {},     std::nullopt};
  if (w.text) {
    v.content = w.text->content;
    v.content_json = view(w.text->content_json);
  }
  return write_widget(out, v, w.markdown, page, indent, nullptr);
}

std::size_t count_pages(const std::vector<FolderFile>& folders) {
  std::size_t n = 0;
  for (const FolderFile& f : folders) n += f.pages.size() + count_pages(f.folders);
  return n;
}

// A page's widgets as the stream gives them, laid out like write_array's.
Status write_streamed(std::string& out, const PageFile& page, int indent, Stream& stream) {
  out += '[';
  bool any = false;
  const std::optional<std::string> no_markdown;
  TRY(stream.widgets(page, [&](const WidgetView& w) -> Status {
    TRY(make_room(out, &stream));
    out += any ? ",\n" : "\n";
    any = true;
    pad(out, indent + 1);
    return write_widget(out, w, no_markdown, page, indent + 1, &stream);
  }));
  if (any) {
    out += '\n';
    pad(out, indent);
  }
  out += ']';
  if (++stream.written == std::min(kSamplePages, stream.pages) && stream.pages > stream.written && !stream.sink)
    out.reserve(out.size() + out.size() / stream.written * (stream.pages - stream.written) * 9 / 8);
  return {};
}

Status write_page(std::string& out, const PageFile& p, int indent, Stream* widgets) {
  ObjectWriter o(out, indent);
  write_string(o.key("name"), p.name);
  write_optional(o.key("color"), view(p.color));
  write_optional(o.key("icon"), view(p.icon));
  if (widgets) TRY(write_streamed(o.key("widgets"), p, o.inner(), *widgets));
  else
    TRY(write_array(o.key("widgets"), p.widgets, o.inner(), nullptr,
                    [&](const WidgetFile& w, int i) { return write_widget(out, w, p, i); }));
  o.close();
  return {};
}

Status write_folders(std::string& out, const std::vector<FolderFile>& folders, int indent, Stream* widgets,
                     std::size_t level);

// `level` counts the folder's chain from the top (1 for a top-level folder).
Status folders_too_deep(const FolderFile& f) {
  return fail(AppError::bad_request(fmt::format("Couldn't export the folder '{}': folders are nested deeper than {} levels.",
                                                utf8_shortened(f.name, kNamedCharacters), kMaxFolderDepth)));
}

// The refusal the writing would meet first, found before anything is handed on.
Status check_folder_depth(const std::vector<FolderFile>& folders, std::size_t level) {
  for (const FolderFile& f : folders) {
    if (level > kMaxFolderDepth) return folders_too_deep(f);
    TRY(check_folder_depth(f.folders, level + 1));
  }
  return {};
}

Status write_folder(std::string& out, const FolderFile& f, int indent, Stream* widgets, std::size_t level) {
  if (level > kMaxFolderDepth) return folders_too_deep(f);
  ObjectWriter o(out, indent);
  write_string(o.key("name"), f.name);
  write_optional(o.key("color"), view(f.color));
  TRY(write_folders(o.key("folders"), f.folders, o.inner(), widgets, level + 1));
  TRY(write_array(o.key("pages"), f.pages, o.inner(), widgets,
                  [&](const PageFile& p, int i) { return write_page(out, p, i, widgets); }));
  o.close();
  return {};
}

Status write_folders(std::string& out, const std::vector<FolderFile>& folders, int indent, Stream* widgets,
                     std::size_t level) {
  return write_array(out, folders, indent, widgets,
                     [&](const FolderFile& f, int i) { return write_folder(out, f, i, widgets, level); });
}

std::size_t optional_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// The bytes the records' texts will take, with room for the indentation: a reservation that is
// large enough in one allocation (pages never written are never touched).
std::size_t expected_size(const std::vector<FolderFile>& folders) {
  std::size_t size = 0;
  for (const FolderFile& folder : folders) {
    size += kRecordOverhead + folder.name.size() + expected_size(folder.folders);
    for (const PageFile& page : folder.pages) {
      size += kRecordOverhead + page.name.size();
      for (const WidgetFile& w : page.widgets) {
        size += kRecordOverhead + w.name.size() + w.widget_type.size() + optional_size(w.markdown) +
                kPrettyGrowth * optional_size(w.data);
        if (w.text) size += kRecordOverhead + w.text->content.size() + kPrettyGrowth * optional_size(w.text->content_json);
      }
    }
  }
  return size;
}

std::string write_file(const WorkspaceFile& file, std::size_t reserve, Stream* widgets, Status& status) {
  std::string out;
  out.reserve(reserve);
  ObjectWriter o(out, 0);
  write_string(o.key("format"), file.format);
  write_integer(o.key("version"), file.version);
  write_string(o.key("name"), file.name);
  write_string(o.key("exported_at"), file.exported_at);
  status = write_folders(o.key("folders"), file.folders, o.inner(), widgets, 1);
  o.close();
  // The last piece, shorter than the others.
  if (status && widgets && widgets->sink && !widgets->hand_on(out)) status = widgets->failed;
  return out;
}

}  // namespace

Result<std::string> serialize_workspace_file(const WorkspaceFile& file) {
  Status status;
  std::string out = write_file(file, kRecordOverhead + file.name.size() + expected_size(file.folders), nullptr, status);
  TRY(status);
  return out;
}

Result<std::string> serialize_workspace_file(const WorkspaceFile& file, const PageWidgets& widgets,
                                             std::size_t reserve) {
  Status status;
  Stream stream{widgets, count_pages(file.folders), 0, nullptr, {}};
  std::string out = write_file(file, kRecordOverhead + file.name.size() + reserve, &stream, status);
  TRY(status);
  return out;
}

Status write_workspace_file(const WorkspaceFile& file, const PageWidgets& widgets, const ExportSink& sink) {
  TRY(check_folder_depth(file.folders, 1));
  Status status;
  Stream stream{widgets, count_pages(file.folders), 0, &sink, {}};
  (void)write_file(file, kExportPiece + kRecordOverhead + file.name.size(), &stream, status);
  return status;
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
    return JsonReader::shape(fmt::format("invalid type: {} `{}`, expected i64",
                                         JsonReader::is_integer_literal(n) ? "integer" : "floating point",
                                         utf8_shortened(n, JsonReader::kQuotedCharacters)),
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
  // A free value, kept as compact text with its own nesting budget.
  ReadStatus free(std::optional<std::string>& out) {
    std::string compact;
    std::size_t consumed = 0;
    TextPos at = json_.next_pos();
    switch (rewrite_free_json_prefix(compact, json_.rest(), kCompactJson, kMaxExportDepth, consumed)) {
      case FreeJson::Written: break;
      case FreeJson::NotJson:
      case FreeJson::Stopped: return std::unexpected(ReadError{ReadFault::Syntax, "invalid value", at});
      case FreeJson::TooDeep:
        // Placed where the container that is one too many opens.
        json_.skip_over(consumed);
        return JsonReader::too_deep(json_.here());
    }
    json_.skip_over(consumed);
    if (compact == "null") out.reset();
    else out = std::move(compact);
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

  // Folders have a budget of their own: below the first, a folder's record and its list of
  // sub-folders are not counted against the nesting of values.
  ReadStatus folder(FolderFile& f) {
    constexpr int kLevelsPerFolder = 2;
    if (folder_depth_ == kMaxFolderDepth) {
      folders_too_deep_ = true;
      return JsonReader::too_deep(json_.next_pos());
    }
    const int widened = folder_depth_ > 0 ? kLevelsPerFolder : 0;
    ++folder_depth_;
    json_.widen(widened);
    auto read = record(kFolderSpec, [&](std::size_t i) -> ReadStatus {
      switch (i) {
        case 0: return text(f.name);
        case 1: return optional_text(f.color);
        case 2: return list(f.folders, [&](FolderFile& sub) { return folder(sub); });
        default: return list(f.pages, [&](PageFile& p) { return page(p); });
      }
    });
    json_.widen(-widened);
    --folder_depth_;
    return read;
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

  // Whether the reading stopped at a folder chain past kMaxFolderDepth.
  bool folders_too_deep() const { return folders_too_deep_; }

 private:
  JsonReader json_;
  std::size_t folder_depth_ = 0;
  bool folders_too_deep_ = false;
};

std::unexpected<AppError> refuse(std::string message) { return fail(AppError::bad_request(std::move(message))); }

// A file that is one JSON string holding an export: what `drelva invoke export_workspace > FILE`
// writes, the command's result printed as JSON.
bool holds_export_as_string(std::string_view text) {
  std::size_t at = text.size() - trim_ws_start(text).size();
  auto inner = read_json_string(text, at);
  if (!inner) return false;
  constexpr std::size_t kHead = 200;
  std::string_view head = trim_ws_start(*inner).substr(0, kHead);
  return head.starts_with('{') && head.find(fmt::format("\"{}\"", kExportFormat)) != std::string_view::npos;
}

}  // namespace

Result<WorkspaceFile> parse_workspace_export(std::string_view text) {
  if (!is_valid_utf8(text)) return refuse(kNotJsonMessage);
  WorkspaceFile file;
  file.format.clear();
  file.version = 0;
  ExportReader reader(text);
  if (auto read = reader.workspace(file); !read) {
    const ReadError& error = read.error();
    // A syntax error would stop the plain reading (of any depth) at the same place, so only
    // the other errors need the second reading.
    if (error.fault == ReadFault::Syntax || !json_nesting(text)) return refuse(kNotJsonMessage);
    const std::string where = reader.json().where(error.at);
    if (error.fault == ReadFault::TooDeep) {
      if (reader.folders_too_deep())
        return refuse(fmt::format("This file's folders are nested too deeply to import: more than {} levels at {}.",
                                  kMaxFolderDepth, where));
      return refuse(fmt::format(
          "This file is nested too deeply to import: more than {} levels of arrays and objects at {}.",
          kMaxExportDepth, where));
    }
    std::string message = fmt::format("This file isn't a Drelva workspace export ({} at {}).", error.what, where);
    if (holds_export_as_string(text))
      message +=
          " It looks like an export written without --out: `drelva invoke` printed it as one JSON string. "
          "Export again with --out PATH to write the file itself.";
    return refuse(std::move(message));
  }
  if (file.format != kExportFormat) return refuse(kNotExportMessage);
  if (file.version > kExportVersion) return refuse(kNewerVersionMessage);
  return file;
}

}  // namespace drelva::exchange
