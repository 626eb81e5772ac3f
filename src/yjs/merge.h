#pragma once
// Merge of Yjs updates (encoding version 1) into one update that holds all of
// them: applying the result gives the same document, state vector and delete
// set as applying the inputs one after another, in any order.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "yjs/update.h"

namespace drelva::yjs {

// Fails with the decoder's message, prefixed with the index of the update,
// when an input is not a valid update. No input gives the empty update.
std::expected<std::vector<uint8_t>, std::string> merge_updates(std::span<const std::vector<uint8_t>> updates);

// The same on decoded updates (consumed).
Update merge_decoded(std::vector<Update> updates);

// The part of `s` from `offset` on (0 < offset < length). Items get the
// preceding unit as origin; a string cut inside a surrogate pair starts with
// U+FFFD in place of the lost half.
Struct slice_struct(const Struct& s, uint64_t offset);

}  // namespace drelva::yjs
