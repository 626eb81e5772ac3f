#include "yjs/update.h"

#include <algorithm>

#include <fmt/format.h>

namespace drelva::yjs {

namespace {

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

constexpr uint8_t kHasOrigin = 0x80;
constexpr uint8_t kHasRightOrigin = 0x40;
constexpr uint8_t kHasParentSub = 0x20;
constexpr uint8_t kRefMask = 0x1F;

template <class T>
using Result = std::expected<T, std::string>;

Result<Id> read_id(Reader& r, std::string_view what) {
  auto client = r.read_var_uint(what);
  if (!client) return std::unexpected(client.error());
  auto clock = r.read_var_uint(what);
  if (!clock) return std::unexpected(clock.error());
  return Id{*client, *clock};
}

Result<std::string> read_json_text(Reader& r, std::string_view what, bool allow_undefined) {
  auto s = r.read_var_string(what);
  if (!s) return std::unexpected(s.error());
  if (allow_undefined && *s == "undefined") return s;
  if (auto ok = validate_json(*s); !ok) {
    return std::unexpected(r.error(fmt::format("{}: {}", what, ok.error())));
  }
  return s;
}

Result<Content> read_content(Reader& r, uint8_t ref) {
  switch (ref) {
    case kRefDeleted: {
      auto n = r.read_var_uint("deleted content length");
      if (!n) return std::unexpected(n.error());
      return ContentDeleted{*n};
    }
    case kRefJson: {
      auto n = r.read_var_uint("JSON content count");
      if (!n) return std::unexpected(n.error());
      if (*n > r.remaining()) {
        return std::unexpected(r.error(fmt::format("JSON content of {} values runs past the end of the data", *n)));
      }
      ContentJson c;
      c.values.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto s = read_json_text(r, "JSON content value", true);
        if (!s) return std::unexpected(s.error());
        c.values.push_back(std::move(*s));
      }
      return c;
    }
    case kRefBinary: {
      auto b = r.read_var_buffer("binary content");
      if (!b) return std::unexpected(b.error());
      return ContentBinary{std::move(*b)};
    }
    case kRefString: {
      uint64_t units = 0;
      auto s = r.read_var_string_view("string content", &units);
      if (!s) return std::unexpected(s.error());
      return ContentString{std::string(*s), units};
    }
    case kRefEmbed: {
      auto s = read_json_text(r, "embed content", false);
      if (!s) return std::unexpected(s.error());
      return ContentEmbed{std::move(*s)};
    }
    case kRefFormat: {
      auto k = r.read_var_string("format key");
      if (!k) return std::unexpected(k.error());
      auto v = read_json_text(r, "format value", false);
      if (!v) return std::unexpected(v.error());
      return ContentFormat{std::move(*k), std::move(*v)};
    }
    case kRefType: {
      const size_t at = r.position();
      auto t = r.read_var_uint("type kind");
      if (!t) return std::unexpected(t.error());
      if (*t > static_cast<uint64_t>(TypeRef::XmlText)) {
        return std::unexpected(fmt::format("unknown type kind {} at byte {}", *t, at));
      }
      ContentType c;
      c.type = static_cast<TypeRef>(*t);
      if (c.type == TypeRef::XmlElement || c.type == TypeRef::XmlHook) {
        auto name = r.read_var_string(c.type == TypeRef::XmlElement ? "XML node name" : "XML hook name");
        if (!name) return std::unexpected(name.error());
        c.name = std::move(*name);
      }
      return c;
    }
    case kRefAny: {
      auto n = r.read_var_uint("any content count");
      if (!n) return std::unexpected(n.error());
      if (*n > r.remaining()) {
        return std::unexpected(r.error(fmt::format("any content of {} values runs past the end of the data", *n)));
      }
      ContentAny c;
      c.values.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = r.read_any("any content value");
        if (!v) return std::unexpected(v.error());
        c.values.push_back(std::move(*v));
      }
      return c;
    }
    case kRefDoc: {
      auto guid = r.read_var_string("document guid");
      if (!guid) return std::unexpected(guid.error());
      auto opts = r.read_any("document options");
      if (!opts) return std::unexpected(opts.error());
      return ContentDoc{std::move(*guid), std::move(*opts)};
    }
    default:
      return std::unexpected(fmt::format("unknown struct kind {}", ref));
  }
}

Result<Struct> read_struct(Reader& r, Id id) {
  const size_t at = r.position();
  auto info = r.read_u8("struct info");
  if (!info) return std::unexpected(info.error());
  const uint8_t ref = *info & kRefMask;
  if (ref == kRefGc || ref == kRefSkip) {
    auto n = r.read_var_uint(ref == kRefGc ? "GC length" : "skip length");
    if (!n) return std::unexpected(n.error());
    if (ref == kRefGc) return Gc{id, *n};
    return Skip{id, *n};
  }
  if (ref > kRefSkip) return std::unexpected(fmt::format("unknown struct kind {} at byte {}", ref, at));
  Item item;
  item.id = id;
  if (*info & kHasOrigin) {
    auto o = read_id(r, "origin");
    if (!o) return std::unexpected(o.error());
    item.origin = *o;
  }
  if (*info & kHasRightOrigin) {
    auto o = read_id(r, "right origin");
    if (!o) return std::unexpected(o.error());
    item.right_origin = *o;
  }
  item.has_parent_sub = (*info & kHasParentSub) != 0;
  if (!item.origin && !item.right_origin) {
    const size_t pat = r.position();
    auto kind = r.read_var_uint("parent info");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == 1) {
      auto name = r.read_var_string("root type name");
      if (!name) return std::unexpected(name.error());
      item.parent = std::move(*name);
    } else if (*kind == 0) {
      auto p = read_id(r, "parent id");
      if (!p) return std::unexpected(p.error());
      item.parent = *p;
    } else {
      return std::unexpected(fmt::format("invalid parent info {} at byte {}", *kind, pat));
    }
    if (item.has_parent_sub) {
      auto key = r.read_var_string("map key");
      if (!key) return std::unexpected(key.error());
      item.parent_sub = std::move(*key);
    }
  }
  auto content = read_content(r, ref);
  if (!content) {
    if (content.error().starts_with("unknown struct kind")) {
      return std::unexpected(fmt::format("{} at byte {}", content.error(), at));
    }
    return std::unexpected(content.error());
  }
  item.content = std::move(*content);
  return item;
}

}  // namespace

namespace {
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
  Reader r(data);
  auto nclients = r.read_var_uint("number of clients");
  if (!nclients) return std::unexpected(nclients.error());
  // A client block takes at least three bytes.
  if (*nclients > r.remaining() / 3) {
    return std::unexpected(r.error(fmt::format("{} clients announced but the data is too short", *nclients)));
  }
  std::vector<uint64_t> ids;
  ids.reserve(*nclients);
  for (uint64_t c = 0; c < *nclients; ++c) {
    auto nstructs = r.read_var_uint("number of structs");
    if (!nstructs) return std::unexpected(nstructs.error());
    auto client = r.read_var_uint("client id");
    if (!client) return std::unexpected(client.error());
    auto clock = r.read_var_uint("first clock");
    if (!clock) return std::unexpected(clock.error());
    // A struct takes at least two bytes.
    if (*nstructs > r.remaining() / 2) {
      return std::unexpected(r.error(fmt::format("{} structs announced but the data is too short", *nstructs)));
    }
    ids.push_back(*client);
    sink.on_client(*client, *clock, *nstructs, r.position());
    uint64_t next = *clock;
    for (uint64_t i = 0; i < *nstructs; ++i) {
      const size_t at = r.position();
      auto s = read_struct(r, Id{*client, next});
      if (!s) return std::unexpected(s.error());
      const uint64_t len = struct_length(*s);
      if (len == 0) return std::unexpected(fmt::format("struct of length 0 at byte {}", at));
      if (len > kMaxSafeInteger - next) {
        return std::unexpected(fmt::format("clock of client {} runs out of range at byte {}", *client, at));
      }
      next += len;
      sink.on_struct(std::move(*s));
    }
    sink.on_client_end(next, r.position());
  }
  std::sort(ids.begin(), ids.end());
  if (auto it = std::adjacent_find(ids.begin(), ids.end()); it != ids.end()) {
    return std::unexpected(fmt::format("client {} appears twice in the update", *it));
  }

  auto nds = r.read_var_uint("delete set size");
  if (!nds) return std::unexpected(nds.error());
  if (*nds > r.remaining() / 2) {
    return std::unexpected(r.error(fmt::format("{} delete set clients announced but the data is too short", *nds)));
  }
  for (uint64_t c = 0; c < *nds; ++c) {
    auto client = r.read_var_uint("delete set client");
    if (!client) return std::unexpected(client.error());
    auto nranges = r.read_var_uint("number of deleted ranges");
    if (!nranges) return std::unexpected(nranges.error());
    if (*nranges > r.remaining() / 2) {
      return std::unexpected(r.error(fmt::format("{} deleted ranges announced but the data is too short", *nranges)));
    }
    ClientDeletes cd;
    cd.client = *client;
    cd.ranges.reserve(*nranges);
    for (uint64_t i = 0; i < *nranges; ++i) {
      auto clock = r.read_var_uint("deleted range clock");
      if (!clock) return std::unexpected(clock.error());
      auto len = r.read_var_uint("deleted range length");
      if (!len) return std::unexpected(len.error());
      if (*len > kMaxSafeInteger - *clock) {
        return std::unexpected(r.error("deleted range runs out of range"));
      }
      cd.ranges.push_back({*clock, *len});
    }
    sink.on_deletes(std::move(cd));
  }
  if (!r.at_end()) {
    return std::unexpected(r.error(fmt::format("{} unexpected bytes after the update", r.remaining())));
  }
  return {};
}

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

struct LayoutSink {
  UpdateLayout layout;
  void on_client(uint64_t client, uint64_t clock, uint64_t nstructs, size_t pos) {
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
  if (auto ok = parse_update(data, sink); !ok) return std::unexpected(ok.error());
  return std::move(sink.u);
}

std::expected<UpdateLayout, std::string> scan_update(std::span<const uint8_t> data) {
  LayoutSink sink;
  if (auto ok = parse_update(data, sink); !ok) return std::unexpected(ok.error());
  return std::move(sink.layout);
}

std::vector<Struct> decode_block(std::span<const uint8_t> data, const ClientBlock& block) {
  Reader r(data.subspan(block.begin, block.end - block.begin));
  std::vector<Struct> out;
  out.reserve(block.count);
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

void write_content(Writer& w, const Content& c) {
  struct V {
    Writer& w;
    void operator()(const ContentDeleted& d) { w.write_var_uint(d.length); }
    void operator()(const ContentJson& j) {
      w.write_var_uint(j.values.size());
      for (const auto& s : j.values) w.write_var_string(s);
    }
    void operator()(const ContentBinary& b) { w.write_var_buffer(b.data); }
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

std::expected<void, std::string> encode_client_structs(Writer& w, const ClientStructs& cs) {
  w.write_var_uint(cs.structs.size());
  w.write_var_uint(cs.client);
  const uint64_t first = cs.structs.empty() ? 0 : struct_id(cs.structs.front()).clock;
  w.write_var_uint(first);
  uint64_t next = first;
  for (const auto& s : cs.structs) {
    const Id id = struct_id(s);
    if (id.client != cs.client || id.clock != next) {
      return std::unexpected(fmt::format("struct {}:{} does not follow clock {} of client {}", id.client,
                                         id.clock, next, cs.client));
    }
    if (const auto* it = std::get_if<Item>(&s)) {
      if (const auto* str = std::get_if<ContentString>(&it->content)) {
        auto units = utf16_length(str->text);
        if (!units || *units != str->utf16_length) {
          return std::unexpected(fmt::format("string of item {}:{} does not match its length", id.client, id.clock));
        }
      }
    }
    const uint64_t len = struct_length(s);
    if (len == 0) return std::unexpected(fmt::format("struct {}:{} has length 0", id.client, id.clock));
    if (auto ok = write_struct(w, s); !ok) return std::unexpected(ok.error());
    next += len;
  }
  return {};
}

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

std::expected<std::vector<uint8_t>, std::string> encode_update(const Update& update) {
  Writer w;
  w.write_var_uint(update.clients.size());
  for (const auto& cs : update.clients) {
    if (auto ok = encode_client_structs(w, cs); !ok) return std::unexpected(ok.error());
  }
  encode_delete_set(w, update.delete_set);
  return w.take();
}

std::expected<StateVector, std::string> state_vector_from_update(std::span<const uint8_t> data) {
  auto u = decode_update(data);
  if (!u) return std::unexpected(u.error());
  StateVector sv;
  for (const auto& cs : u->clients) {
    if (cs.structs.empty() || struct_id(cs.structs.front()).clock != 0) continue;
    uint64_t end = 0;
    for (const auto& s : cs.structs) {
      if (std::holds_alternative<Skip>(s)) break;
      end += struct_length(s);
    }
    if (end > 0) sv[cs.client] = end;
  }
  return sv;
}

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
  auto n = r.read_var_uint("state vector size");
  if (!n) return std::unexpected(n.error());
  if (*n > r.remaining() / 2) {
    return std::unexpected(r.error(fmt::format("{} state vector entries announced but the data is too short", *n)));
  }
  StateVector sv;
  for (uint64_t i = 0; i < *n; ++i) {
    auto client = r.read_var_uint("state vector client");
    if (!client) return std::unexpected(client.error());
    auto clock = r.read_var_uint("state vector clock");
    if (!clock) return std::unexpected(clock.error());
    sv[*client] = *clock;
  }
  if (!r.at_end()) {
    return std::unexpected(r.error(fmt::format("{} unexpected bytes after the state vector", r.remaining())));
  }
  return sv;
}

}  // namespace drelva::yjs
