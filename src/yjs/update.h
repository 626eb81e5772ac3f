#pragma once
// The Yjs update encoding, version 1: a list of structs per client followed
// by a delete set. decode_update checks everything it reads (lengths, tags,
// UTF-8, JSON texts, nesting, clock ranges) and encode_update writes the same
// model back.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yjs/lib0.h"

namespace drelva::yjs {

struct Id {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const Id&) const = default;
};

enum class TypeRef : uint8_t {
  Array = 0,
  Map = 1,
  Text = 2,
  XmlElement = 3,
  XmlFragment = 4,
  XmlHook = 5,
  XmlText = 6,
};

// Content kinds, by their tag in the struct's info byte.
struct ContentDeleted {  // 1
  uint64_t length = 0;
  bool operator==(const ContentDeleted&) const = default;
};
struct ContentJson {  // 2: each entry is a JSON text or "undefined"
  std::vector<std::string> values;
  bool operator==(const ContentJson&) const = default;
};
struct ContentBinary {  // 3
  std::vector<uint8_t> data;
  bool operator==(const ContentBinary&) const = default;
};
struct ContentString {  // 4
  std::string text;          // UTF-8
  uint64_t utf16_length = 0;  // the item's length
  bool operator==(const ContentString&) const = default;
};
struct ContentEmbed {  // 5
  std::string json;
  bool operator==(const ContentEmbed&) const = default;
};
struct ContentFormat {  // 6
  std::string key;
  std::string json_value;
  bool operator==(const ContentFormat&) const = default;
};
struct ContentType {  // 7
  TypeRef type = TypeRef::Array;
  std::string name;  // node name of XmlElement, hook name of XmlHook
  bool operator==(const ContentType&) const = default;
};
struct ContentAny {  // 8
  std::vector<Any> values;
  bool operator==(const ContentAny&) const = default;
};
struct ContentDoc {  // 9
  std::string guid;
  Any options;
  bool operator==(const ContentDoc&) const = default;
};

using Content = std::variant<ContentDeleted, ContentJson, ContentBinary, ContentString, ContentEmbed,
                             ContentFormat, ContentType, ContentAny, ContentDoc>;

// Length of a content in clock units.
uint64_t content_length(const Content& c);

// Where an item lives when it names no neighbour: a root type by name or the
// item that holds the parent type. Only written when the item has neither
// origin nor right origin.
using Parent = std::variant<std::monostate, std::string, Id>;

struct Item {
  Id id;
  std::optional<Id> origin;
  std::optional<Id> right_origin;
  Parent parent;
  bool has_parent_sub = false;             // the item is a map entry
  std::optional<std::string> parent_sub;  // its key, when written
  Content content;
  bool operator==(const Item&) const = default;
};

struct Gc {  // garbage-collected range
  Id id;
  uint64_t length = 0;
  bool operator==(const Gc&) const = default;
};

struct Skip {  // range not held by this update
  Id id;
  uint64_t length = 0;
  bool operator==(const Skip&) const = default;
};

using Struct = std::variant<Gc, Skip, Item>;

Id struct_id(const Struct& s);
uint64_t struct_length(const Struct& s);

// The structs of one client, consecutive in clock from the first one.
struct ClientStructs {
  uint64_t client = 0;
  std::vector<Struct> structs;
  bool operator==(const ClientStructs&) const = default;
};

struct DeleteRange {
  uint64_t clock = 0;
  uint64_t length = 0;
  bool operator==(const DeleteRange&) const = default;
};

struct ClientDeletes {
  uint64_t client = 0;
  std::vector<DeleteRange> ranges;
  bool operator==(const ClientDeletes&) const = default;
};

struct Update {
  std::vector<ClientStructs> clients;
  std::vector<ClientDeletes> delete_set;
  bool operator==(const Update&) const = default;
};

std::expected<Update, std::string> decode_update(std::span<const uint8_t> data);

// Refuses models that cannot be written as a valid update (an item with
// neither origin nor parent, a map entry without key, structs whose clocks
// are not consecutive, a string whose length disagrees with its text).
std::expected<std::vector<uint8_t>, std::string> encode_update(const Update& update);

// Where the structs of each client lie in an encoded update, for merges that
// copy untouched clients as they are instead of decoding them.
struct ClientBlock {
  uint64_t client = 0;
  uint64_t first_clock = 0;
  uint64_t end_clock = 0;  // first clock after the block
  uint64_t count = 0;      // number of structs
  size_t begin = 0;        // byte offsets of the structs
  size_t end = 0;
  bool has_skip = false;
};

struct UpdateLayout {
  std::vector<ClientBlock> clients;
  std::vector<ClientDeletes> delete_set;
};

// Checks `data` exactly as decode_update does, keeping only the layout.
std::expected<UpdateLayout, std::string> scan_update(std::span<const uint8_t> data);

// The structs of one block of a scanned update.
std::vector<Struct> decode_block(std::span<const uint8_t> data, const ClientBlock& block);

// Writes one client's part of an update (count, client, first clock, structs).
std::expected<void, std::string> encode_client_structs(Writer& w, const ClientStructs& cs);
void encode_delete_set(Writer& w, const std::vector<ClientDeletes>& ds);

// Client -> next expected clock.
using StateVector = std::map<uint64_t, uint64_t>;

// The state a document reaches by applying this update alone: for each
// client whose structs start at clock 0, the end of the first unbroken run.
std::expected<StateVector, std::string> state_vector_from_update(std::span<const uint8_t> data);

std::vector<uint8_t> encode_state_vector(const StateVector& sv);
std::expected<StateVector, std::string> decode_state_vector(std::span<const uint8_t> data);

}  // namespace drelva::yjs
