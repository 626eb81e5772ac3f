/*
 * Converts Yjs updates and state vectors between bytes and structs. One parser checks an update
 * from start to end and feeds a sink, which either keeps the structs or records only where each
 * client's block lies, so that the block can be decoded later. Clocks are not stored per struct:
 * reading counts them up from a block's first clock by struct length, and writing checks that they
 * follow on in the same way. The read and write functions therefore mirror each other field by
 * field, and a change to one needs the same change in the other.
 */
#include "yjs/update.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"

namespace drelva::yjs {

namespace {

// Kinds 1 to 9 are item contents, and content_ref derives them from the variant index, so these
// values and the order of the Content variant must change together.
enum : uint8_t {
  kRefGc = 0,
  kRefDeleted = 1,
  kRefJson = 2,
  kRefBinary = 3,
  kRefString = 4,
  kRefEmbed = 5,
  kRefFormat = 6,
  kRefType = 7,
  kRefAny = 8,
  kRefDoc = 9,
  kRefSkip = 10,
};

// The info byte holds the kind in its low five bits and three flags above: 0x84 is a string (4)
// with an origin, 0xC4 one with both origins.
constexpr uint8_t kHasOrigin = 0x80;
constexpr uint8_t kHasRightOrigin = 0x40;
constexpr uint8_t kHasParentSub = 0x20;
constexpr uint8_t kRefMask = 0x1F;

// A decoding step's value or the text of what was malformed (the codec's own error channel).
template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<Id> read_id(Reader& r, std::string_view what) {
  auto client = TRY(r.read_var_uint(what));
  auto clock = TRY(r.read_var_uint(what));
  return Id{client, clock};
}

// Returns the text as written, not a parsed value, so re-encoding gives the same bytes.
// "undefined" is not JSON, and is accepted only where the caller allows it.
Decoded<std::string> read_json_text(Reader& r, std::string_view what, bool allow_undefined) {
  auto text = TRY(r.read_var_string(what));
  if (allow_undefined && text == "undefined") return text;
  if (auto valid = validate_json(text); !valid) {
    return std::unexpected(r.error(fmt::format("{}: {}", what, valid.error())));
  }
  return text;
}

// Reads the fields that follow an item's info byte and parent data. `ref` is the kind with the
// flag bits already removed.
Decoded<Content> read_content(Reader& r, uint8_t ref) {
  switch (ref) {
    case kRefDeleted:
      return ContentDeleted{TRY(r.read_var_uint("deleted content length"))};
    case kRefJson: {
      auto count = TRY(r.read_var_uint("JSON content count"));
      // Each value takes at least one byte, so a larger count cannot be right. The test comes
      // before reserve, which would otherwise try to allocate whatever number the data names.
      if (count > r.remaining()) {
        return std::unexpected(r.error(fmt::format("JSON content of {} values runs past the end of the data", count)));
      }
      ContentJson content;
      content.values.reserve(count);
      for (uint64_t i = 0; i < count; ++i) content.values.push_back(TRY(read_json_text(r, "JSON content value", true)));
      return content;
    }
    case kRefBinary:
      return ContentBinary{TRY(r.read_var_buffer("binary content"))};
    case kRefString: {
      uint64_t units = 0;
      // The view spares a temporary string, and the UTF-16 length comes from the same read. That
      // length is how many clocks the item covers.
      auto text = TRY(r.read_var_string_view("string content", &units));
      return ContentString{std::string(text), units};
    }
    case kRefEmbed:
      return ContentEmbed{TRY(read_json_text(r, "embed content", false))};
    case kRefFormat: {
      auto key = TRY(r.read_var_string("format key"));
      auto value = TRY(read_json_text(r, "format value", false));
      return ContentFormat{std::move(key), std::move(value)};
    }
    case kRefType: {
      // Remembered before the read so that the error names the byte where the kind starts, not the
      // one after it.
      const size_t at = r.position();
      auto kind = TRY(r.read_var_uint("type kind"));
      // Checked before the cast, with XmlText taken as the highest kind.
      if (kind > static_cast<uint64_t>(TypeRef::XmlText)) {
        return std::unexpected(fmt::format("unknown type kind {} at byte {}", kind, at));
      }
      ContentType content;
      content.type = static_cast<TypeRef>(kind);
      // Only these two kinds have a name in the data; write_content uses the same condition, and a
      // difference would shift every later field.
      if (content.type == TypeRef::XmlElement || content.type == TypeRef::XmlHook)
        content.name = TRY(r.read_var_string(content.type == TypeRef::XmlElement ? "XML node name" : "XML hook name"));
      return content;
    }
    case kRefAny: {
      auto count = TRY(r.read_var_uint("any content count"));
      // As for JSON values: at least one byte each, tested before memory is reserved.
      if (count > r.remaining()) {
        return std::unexpected(r.error(fmt::format("any content of {} values runs past the end of the data", count)));
      }
      ContentAny content;
      content.values.reserve(count);
      for (uint64_t i = 0; i < count; ++i) content.values.push_back(TRY(r.read_any("any content value")));
      return content;
    }
    case kRefDoc: {
      auto guid = TRY(r.read_var_string("document guid"));
      auto options = TRY(r.read_any("document options"));
      return ContentDoc{std::move(guid), std::move(options)};
    }
    default:
      return std::unexpected(fmt::format("unknown struct kind {}", ref));
  }
}

// Reads one struct. The id comes from the caller, because the bytes hold only the kind, the links
// and the content.
Decoded<Struct> read_struct(Reader& r, Id id) {
  const size_t at = r.position();
  auto info = TRY(r.read_u8("struct info"));
  const uint8_t ref = info & kRefMask;
  // GC and skip structs consist of a length alone, with no links, parent or content.
  if (ref == kRefGc || ref == kRefSkip) {
    auto length = TRY(r.read_var_uint(ref == kRefGc ? "GC length" : "skip length"));
    if (ref == kRefGc) return Gc{id, length};
    return Skip{id, length};
  }
  if (ref > kRefSkip) return std::unexpected(fmt::format("unknown struct kind {} at byte {}", ref, at));
  Item item;
  item.id = id;
  if (info & kHasOrigin) item.origin = TRY(read_id(r, "origin"));
  if (info & kHasRightOrigin) item.right_origin = TRY(read_id(r, "right origin"));
  // Kept apart from the key itself: an item with an origin can have this flag while its key is
  // absent from the data, and writing it back must set the flag again.
  item.has_parent_sub = (info & kHasParentSub) != 0;
  // The parent is present only when there is no neighbour to take it from. Info byte 0x24 (string,
  // parent-sub flag, no origins) is followed by parent info, parent and key; 0xA4 is followed by
  // the origin and then the content.
  if (!item.origin && !item.right_origin) {
    const size_t pat = r.position();
    auto kind = TRY(r.read_var_uint("parent info"));
    if (kind == 1) {
      item.parent = TRY(r.read_var_string("root type name"));
    } else if (kind == 0) {
      item.parent = TRY(read_id(r, "parent id"));
    } else {
      return std::unexpected(fmt::format("invalid parent info {} at byte {}", kind, pat));
    }
    if (item.has_parent_sub) item.parent_sub = TRY(r.read_var_string("map key"));
  }
  auto content = read_content(r, ref);
  // An unknown content kind is reported at the struct's first byte.
  if (!content && content.error().starts_with("unknown struct kind"))
    return std::unexpected(fmt::format("{} at byte {}", content.error(), at));
  item.content = TRY(std::move(content));
  return item;
}

}  // namespace

namespace {
// Counts the clocks a content covers. Strings, value lists and deleted runs cover one per unit;
// the last overload gives each remaining kind exactly one.
struct ContentLength {
  uint64_t operator()(const ContentDeleted& d) const { return d.length; }
  uint64_t operator()(const ContentJson& j) const { return j.values.size(); }
  uint64_t operator()(const ContentString& s) const { return s.utf16_length; }
  uint64_t operator()(const ContentAny& a) const { return a.values.size(); }
  uint64_t operator()(const auto&) const { return 1; }
};
}  // namespace

uint64_t content_length(const Content& c) { return std::visit(ContentLength{}, c); }

Id struct_id(const Struct& s) {
  return std::visit([](const auto& x) { return x.id; }, s);
}

// An item stores no length of its own. It follows from the content, so changing the content also
// moves the clock at which the next struct must start.
uint64_t struct_length(const Struct& s) {
  struct V {
    uint64_t operator()(const Gc& g) const { return g.length; }
    uint64_t operator()(const Skip& g) const { return g.length; }
    uint64_t operator()(const Item& i) const { return content_length(i.content); }
  };
  return std::visit(V{}, s);
}

namespace {

// The one parser behind decode_update and scan_update: every check lives
// here, the sink decides what is kept.
template <class Sink>
std::expected<void, std::string> parse_update(std::span<const uint8_t> data, Sink& sink) {
  // The sink gets on_client, then on_struct for each struct, then on_client_end, for each client
  // in turn, and on_deletes after all of them. An error can come after some of these calls, so a
  // sink is of use only when parsing succeeds.
  Reader r(data);
  auto nclients = TRY(r.read_var_uint("number of clients"));
  // A client block takes at least three bytes.
  if (nclients > r.remaining() / 3) {
    return std::unexpected(r.error(fmt::format("{} clients announced but the data is too short", nclients)));
  }
  std::vector<uint64_t> ids;
  ids.reserve(nclients);
  for (uint64_t c = 0; c < nclients; ++c) {
    auto nstructs = TRY(r.read_var_uint("number of structs"));
    auto client = TRY(r.read_var_uint("client id"));
    auto clock = TRY(r.read_var_uint("first clock"));
    // A struct takes at least two bytes.
    if (nstructs > r.remaining() / 2) {
      return std::unexpected(r.error(fmt::format("{} structs announced but the data is too short", nstructs)));
    }
    ids.push_back(client);
    // The position lies just behind the block's header, at its first struct.
    sink.on_client(client, clock, nstructs, r.position());
    uint64_t next = clock;
    for (uint64_t i = 0; i < nstructs; ++i) {
      const size_t at = r.position();
      auto read = TRY(read_struct(r, Id{client, next}));
      const uint64_t len = struct_length(read);
      // A struct of length 0 would share its clock with the next one, and two structs would have
      // the same id.
      if (len == 0) return std::unexpected(fmt::format("struct of length 0 at byte {}", at));
      // `next` never exceeds kMaxSafeInteger, so the subtraction cannot wrap, as adding first
      // might. With `next` 2 below the limit, length 2 passes and 3 is refused.
      if (len > kMaxSafeInteger - next) {
        return std::unexpected(fmt::format("clock of client {} runs out of range at byte {}", client, at));
      }
      next += len;
      sink.on_struct(std::move(read));
    }
    sink.on_client_end(next, r.position());
  }
  // Sorting puts equal ids side by side, so one pass over neighbours finds a repeated client.
  std::sort(ids.begin(), ids.end());
  if (auto it = std::adjacent_find(ids.begin(), ids.end()); it != ids.end()) {
    return std::unexpected(fmt::format("client {} appears twice in the update", *it));
  }

  auto nds = TRY(r.read_var_uint("delete set size"));
  // An entry has at least a client and a range count, one byte each.
  if (nds > r.remaining() / 2) {
    return std::unexpected(r.error(fmt::format("{} delete set clients announced but the data is too short", nds)));
  }
  for (uint64_t c = 0; c < nds; ++c) {
    auto client = TRY(r.read_var_uint("delete set client"));
    auto nranges = TRY(r.read_var_uint("number of deleted ranges"));
    // A range is a clock and a length, again at least two bytes; this bounds the reserve below.
    if (nranges > r.remaining() / 2) {
      return std::unexpected(r.error(fmt::format("{} deleted ranges announced but the data is too short", nranges)));
    }
    ClientDeletes cd;
    cd.client = client;
    cd.ranges.reserve(nranges);
    for (uint64_t i = 0; i < nranges; ++i) {
      auto clock = TRY(r.read_var_uint("deleted range clock"));
      auto len = TRY(r.read_var_uint("deleted range length"));
      // Written as a subtraction for the same reason as the clock check above. A range of length 0
      // passes here.
      if (len > kMaxSafeInteger - clock) {
        return std::unexpected(r.error("deleted range runs out of range"));
      }
      cd.ranges.push_back({clock, len});
    }
    sink.on_deletes(std::move(cd));
  }
  if (!r.at_end()) {
    return std::unexpected(r.error(fmt::format("{} unexpected bytes after the update", r.remaining())));
  }
  return {};
}

// Keeps everything. Structs go to the last client added, so on_client must come before them.
struct ModelSink {
  Update u;
  void on_client(uint64_t client, uint64_t, uint64_t nstructs, size_t) {
    u.clients.push_back(ClientStructs{client, {}});
    u.clients.back().structs.reserve(nstructs);
  }
  void on_struct(Struct&& s) { u.clients.back().structs.push_back(std::move(s)); }
  void on_client_end(uint64_t, size_t) {}
  void on_deletes(ClientDeletes&& cd) { u.delete_set.push_back(std::move(cd)); }
};

// Keeps the delete set and the bounds of each block. The structs were decoded for their checks and
// are let go, which saves holding the whole update in memory.
struct LayoutSink {
  UpdateLayout layout;
  void on_client(uint64_t client, uint64_t clock, uint64_t nstructs, size_t pos) {
    // End clock and end position start equal to the beginning and get their real values in
    // on_client_end.
    layout.clients.push_back(ClientBlock{client, clock, clock, nstructs, pos, pos});
  }
  void on_struct(Struct&& s) {
    if (std::holds_alternative<Skip>(s)) layout.clients.back().has_skip = true;
  }
  void on_client_end(uint64_t end_clock, size_t pos) {
    layout.clients.back().end_clock = end_clock;
    layout.clients.back().end = pos;
  }
  void on_deletes(ClientDeletes&& cd) { layout.delete_set.push_back(std::move(cd)); }
};

}  // namespace

std::expected<Update, std::string> decode_update(std::span<const uint8_t> data) {
  ModelSink sink;
  TRY(parse_update(data, sink));
  // A member is not moved implicitly on return, so without std::move the whole update would be
  // copied.
  return std::move(sink.u);
}

// The byte bounds in the result count from the start of `data`, so they are meaningful only
// together with the same bytes.
std::expected<UpdateLayout, std::string> scan_update(std::span<const uint8_t> data) {
  LayoutSink sink;
  TRY(parse_update(data, sink));
  return std::move(sink.layout);
}

// Decodes one block found by scan_update. `data` must be the full update that was scanned, not
// just the block's part.
std::vector<Struct> decode_block(std::span<const uint8_t> data, const ClientBlock& block) {
  Reader r(data.subspan(block.begin, block.end - block.begin));
  std::vector<Struct> out;
  out.reserve(block.count);
  // Counted up as in parse_update, so the structs get the same ids as in a full decode.
  uint64_t next = block.first_clock;
  for (uint64_t i = 0; i < block.count; ++i) {
    auto s = read_struct(r, Id{block.client, next});
    if (!s) break;  // cannot happen: the block was scanned
    next += struct_length(*s);
    out.push_back(std::move(*s));
  }
  return out;
}

namespace {

// Writes the fields in the order read_content takes them. There is no catch-all overload, so
// std::visit demands a case for each content kind.
void write_content(Writer& w, const Content& c) {
  struct V {
    Writer& w;
    void operator()(const ContentDeleted& d) { w.write_var_uint(d.length); }
    void operator()(const ContentJson& j) {
      w.write_var_uint(j.values.size());
      for (const auto& s : j.values) w.write_var_string(s);
    }
    void operator()(const ContentBinary& b) { w.write_var_buffer(b.data); }
    // The UTF-16 length is not written; a reader counts it again from the text.
    void operator()(const ContentString& s) { w.write_var_string(s.text); }
    void operator()(const ContentEmbed& e) { w.write_var_string(e.json); }
    void operator()(const ContentFormat& f) {
      w.write_var_string(f.key);
      w.write_var_string(f.json_value);
    }
    void operator()(const ContentType& t) {
      w.write_var_uint(static_cast<uint64_t>(t.type));
      if (t.type == TypeRef::XmlElement || t.type == TypeRef::XmlHook) w.write_var_string(t.name);
    }
    void operator()(const ContentAny& a) {
      w.write_var_uint(a.values.size());
      for (const auto& v : a.values) w.write_any(v);
    }
    void operator()(const ContentDoc& d) {
      w.write_var_string(d.guid);
      w.write_any(d.options);
    }
  };
  std::visit(V{w}, c);
}

// Content tag: variant index + 1 (ContentDeleted is first).
uint8_t content_ref(const Content& c) { return static_cast<uint8_t>(c.index() + 1); }

// Writes one struct without its id. An error can come after part of it has been written, so the
// writer's bytes are of no use after a failure.
std::expected<void, std::string> write_struct(Writer& w, const Struct& s) {
  if (const auto* g = std::get_if<Gc>(&s)) {
    w.write_u8(kRefGc);
    w.write_var_uint(g->length);
    return {};
  }
  if (const auto* k = std::get_if<Skip>(&s)) {
    w.write_u8(kRefSkip);
    w.write_var_uint(k->length);
    return {};
  }
  const Item& it = std::get<Item>(s);
  // The flags set here must match the fields written below, since a reader has nothing else to
  // tell it which ones follow.
  uint8_t info = content_ref(it.content);
  if (it.origin) info |= kHasOrigin;
  if (it.right_origin) info |= kHasRightOrigin;
  if (it.has_parent_sub) info |= kHasParentSub;
  w.write_u8(info);
  if (it.origin) {
    w.write_var_uint(it.origin->client);
    w.write_var_uint(it.origin->clock);
  }
  if (it.right_origin) {
    w.write_var_uint(it.right_origin->client);
    w.write_var_uint(it.right_origin->clock);
  }
  // With either origin present, parent and key are left out. An item cut by slice_struct has an
  // origin, so its copied parent is not written.
  if (!it.origin && !it.right_origin) {
    if (const auto* name = std::get_if<std::string>(&it.parent)) {
      w.write_var_uint(1);
      w.write_var_string(*name);
    } else if (const auto* p = std::get_if<Id>(&it.parent)) {
      w.write_var_uint(0);
      w.write_var_uint(p->client);
      w.write_var_uint(p->clock);
    } else {
      return std::unexpected(fmt::format("item {}:{} has neither origin nor parent", it.id.client, it.id.clock));
    }
    if (it.has_parent_sub) {
      // Flag and key can disagree: an item read with an origin may have the flag and no key. That
      // matters only here, where the key has to be written.
      if (!it.parent_sub) {
        return std::unexpected(fmt::format("map item {}:{} has no key", it.id.client, it.id.clock));
      }
      w.write_var_string(*it.parent_sub);
    }
  }
  write_content(w, it.content);
  return {};
}

}  // namespace

// Writes struct count, client and first clock, then the structs. A client without structs gets
// count 0 and clock 0.
std::expected<void, std::string> encode_client_structs(Writer& w, const ClientStructs& cs) {
  w.write_var_uint(cs.structs.size());
  w.write_var_uint(cs.client);
  const uint64_t first = cs.structs.empty() ? 0 : struct_id(cs.structs.front()).clock;
  w.write_var_uint(first);
  uint64_t next = first;
  for (const auto& s : cs.structs) {
    const Id id = struct_id(s);
    // Since clocks are not written per struct, a gap would silently give later structs wrong ids
    // on reading. Holes must be given as Skip structs.
    if (id.client != cs.client || id.clock != next) {
      return std::unexpected(fmt::format("struct {}:{} does not follow clock {} of client {}", id.client,
                                         id.clock, next, cs.client));
    }
    if (const auto* it = std::get_if<Item>(&s)) {
      if (const auto* str = std::get_if<ContentString>(&it->content)) {
        auto units = utf16_length(str->text);
        // A reader would trust the text, not the stored length. "abc" with a stored length of 5
        // would put the next struct at clock 3 instead of 5. Malformed UTF-8 fails here too.
        if (!units || *units != str->utf16_length) {
          return std::unexpected(fmt::format("string of item {}:{} does not match its length", id.client, id.clock));
        }
      }
    }
    const uint64_t len = struct_length(s);
    // parse_update refuses such a struct, so the result could not be read back.
    if (len == 0) return std::unexpected(fmt::format("struct {}:{} has length 0", id.client, id.clock));
    TRY(write_struct(w, s));
    next += len;
  }
  return {};
}

// Writes clients and ranges in the given order, without sorting or joining them; merge_updates
// calls join_deletes first for that.
void encode_delete_set(Writer& w, const std::vector<ClientDeletes>& ds) {
  w.write_var_uint(ds.size());
  for (const auto& cd : ds) {
    w.write_var_uint(cd.client);
    w.write_var_uint(cd.ranges.size());
    for (const auto& r : cd.ranges) {
      w.write_var_uint(r.clock);
      w.write_var_uint(r.length);
    }
  }
}

// Clients keep the order they have in `update`. Bytes are returned only if each client's block was
// accepted.
std::expected<std::vector<uint8_t>, std::string> encode_update(const Update& update) {
  Writer w;
  w.write_var_uint(update.clients.size());
  for (const auto& cs : update.clients) {
    TRY(encode_client_structs(w, cs));
  }
  encode_delete_set(w, update.delete_set);
  return w.take();
}

// Gives, per client, the clock up to which the update holds everything from 0 on.
std::expected<StateVector, std::string> state_vector_from_update(std::span<const uint8_t> data) {
  auto update = TRY(decode_update(data));
  StateVector sv;
  for (const auto& cs : update.clients) {
    // A block that starts later lacks the client's first clocks, so nothing is held without a hole
    // and the client is left out.
    if (cs.structs.empty() || struct_id(cs.structs.front()).clock != 0) continue;
    uint64_t end = 0;
    for (const auto& s : cs.structs) {
      // What lies behind a hole does not count: lengths 3 and 2, a skip of 4, then 1 give 5, not
      // 10.
      if (std::holds_alternative<Skip>(s)) break;
      end += struct_length(s);
    }
    // Stays 0 when the block begins with a skip; such a client gets no entry.
    if (end > 0) sv[cs.client] = end;
  }
  return sv;
}

// Writes the number of entries, then client and clock for each, in the reverse of the map's own
// order.
std::vector<uint8_t> encode_state_vector(const StateVector& sv) {
  Writer w;
  w.write_var_uint(sv.size());
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    w.write_var_uint(it->first);
    w.write_var_uint(it->second);
  }
  return w.take();
}

std::expected<StateVector, std::string> decode_state_vector(std::span<const uint8_t> data) {
  Reader r(data);
  auto entries = TRY(r.read_var_uint("state vector size"));
  // An entry is a client and a clock, at least one byte each.
  if (entries > r.remaining() / 2) {
    return std::unexpected(r.error(fmt::format("{} state vector entries announced but the data is too short", entries)));
  }
  StateVector sv;
  for (uint64_t i = 0; i < entries; ++i) {
    auto client = TRY(r.read_var_uint("state vector client"));
    auto clock = TRY(r.read_var_uint("state vector clock"));
    // If a client occurs twice, the later entry replaces the earlier one.
    sv[client] = clock;
  }
  // Bytes left over mean the input is not exactly one state vector, so it is refused as a whole.
  if (!r.at_end()) {
    return std::unexpected(r.error(fmt::format("{} unexpected bytes after the state vector", r.remaining())));
  }
  return sv;
}

}  // namespace drelva::yjs
