/*
 * Merges updates per client, either from their encoded bytes or from decoded structs. The byte
 * path scans each input into a layout, groups the client blocks, and drops those that add nothing.
 * It copies the rest verbatim when their clocks do not overlap, and otherwise decodes them.
 * Overlapping blocks and already decoded updates share one sweep over clock-ordered spans, which
 * cuts overlaps, fills holes with skips and joins neighbours. Delete ranges take a separate route,
 * being collected by client, sorted and joined. Spans and block references only point into the
 * inputs, so those must stay alive and unmoved until the sweep ends.
 */
#include "yjs/merge.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"

namespace drelva::yjs {

namespace {

// Byte offset in UTF-8 `s` of UTF-16 unit `units`; sets `split_pair` when the
// unit falls inside a supplementary character (which then starts at the
// returned offset).
size_t utf8_offset_of_unit(std::string_view s, uint64_t units, bool& split_pair) {
  // For "a😀b" and 2 units, "a" brings u to 1, the emoji would bring it to 3, so the result is
  // offset 1 with split_pair set. Asking for more units than the text has gives s.size().
  split_pair = false;
  size_t i = 0;
  uint64_t u = 0;
  while (i < s.size() && u < units) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, so the text must be well-formed UTF-8. Only four-byte
    // characters take two UTF-16 units.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const uint64_t w = len == 4 ? 2 : 1;
    if (u + w > units) {
      split_pair = true;
      return i;
    }
    u += w;
    i += len;
  }
  return i;
}

// Cuts the first `off` units from a content; `off` must lie strictly between 0 and the content's
// length, or the subtractions wrap and the iterators leave the vector.
struct SliceContent {
  uint64_t off;
  Content operator()(const ContentDeleted& d) const { return ContentDeleted{d.length - off}; }
  Content operator()(const ContentJson& j) const {
    return ContentJson{std::vector<std::string>(j.values.begin() + static_cast<ptrdiff_t>(off), j.values.end())};
  }
  Content operator()(const ContentAny& a) const {
    return ContentAny{std::vector<Any>(a.values.begin() + static_cast<ptrdiff_t>(off), a.values.end())};
  }
  Content operator()(const ContentString& s) const {
    bool split = false;
    size_t at = utf8_offset_of_unit(s.text, off, split);
    ContentString r;
    if (split) {
      // Half of a surrogate pair cannot be written as UTF-8.
      r.text = "\xEF\xBF\xBD";
      // The replacement character counts as one UTF-16 unit, just like the lost half, so the
      // length below stays right: "😀b" has 3 units, and cut at 1 it becomes U+FFFD and "b", 2
      // units.
      r.text.append(s.text, at + 4);
    } else {
      r.text.assign(s.text, at);
    }
    r.utf16_length = s.utf16_length - off;
    return r;
  }
  Content operator()(const auto& other) const { return other; }  // length 1: never cut
};

Content slice_content(const Content& c, uint64_t off) {
  return std::visit(SliceContent{off}, c);
}

}  // namespace

// Clock and length move together so that the end stays put: clock 10, length 5 and offset 2 give
// clock 12, length 3 and, for an item, origin 11.
Struct slice_struct(const Struct& s, uint64_t offset) {
  if (const auto* g = std::get_if<Gc>(&s)) {
    return Gc{Id{g->id.client, g->id.clock + offset}, g->length - offset};
  }
  if (const auto* k = std::get_if<Skip>(&s)) {
    return Skip{Id{k->id.client, k->id.clock + offset}, k->length - offset};
  }
  const Item& it = std::get<Item>(s);
  Item r;
  r.id = Id{it.id.client, it.id.clock + offset};
  // An offset of 0 would name a unit before the item itself, and wrap at clock 0.
  r.origin = Id{it.id.client, it.id.clock + offset - 1};
  r.right_origin = it.right_origin;
  r.parent = it.parent;
  r.has_parent_sub = it.has_parent_sub;
  r.parent_sub = it.parent_sub;
  r.content = slice_content(it.content, offset);
  return r;
}

namespace {

// One struct's clock range during a merge. `s` is not owned, and merge_client moves the struct out
// from behind it, so each span can be used once.
struct Span {
  uint64_t clock;
  uint64_t length;
  Struct* s;
  size_t seq;  // input order: at equal clocks the earlier input wins
};

// Appends `b` to `a` when one item can stand for both, as yjs itself joins
// runs of typing: `b` continues right after `a`'s last unit towards the same
// right neighbour, and both hold list content of the same kind. Keeps the
// stored state from growing by one struct per keystroke.
bool try_join(Item& a, Item& b) {
  // Taken before anything is appended, since both checks below need the old end: with `a` at clock
  // 5 holding "abc", `b` must start at clock 8 with origin 7.
  const uint64_t alen = content_length(a.content);
  if (b.id.client != a.id.client || b.id.clock != a.id.clock + alen) return false;
  if (!b.origin || *b.origin != Id{a.id.client, a.id.clock + alen - 1}) return false;
  if (b.right_origin != a.right_origin || a.has_parent_sub || b.has_parent_sub) return false;
  // Equal indexes also make each std::get on `b` below valid. Up to here neither item has been
  // changed, so after a false result the caller can still store `b` whole.
  if (a.content.index() != b.content.index()) return false;
  if (auto* x = std::get_if<ContentString>(&a.content)) {
    auto& y = std::get<ContentString>(b.content);
    x->text += y.text;
    x->utf16_length += y.utf16_length;
    return true;
  }
  if (auto* x = std::get_if<ContentDeleted>(&a.content)) {
    x->length += std::get<ContentDeleted>(b.content).length;
    return true;
  }
  if (auto* x = std::get_if<ContentAny>(&a.content)) {
    auto& y = std::get<ContentAny>(b.content).values;
    x->values.insert(x->values.end(), std::make_move_iterator(y.begin()), std::make_move_iterator(y.end()));
    return true;
  }
  if (auto* x = std::get_if<ContentJson>(&a.content)) {
    auto& y = std::get<ContentJson>(b.content).values;
    x->values.insert(x->values.end(), std::make_move_iterator(y.begin()), std::make_move_iterator(y.end()));
    return true;
  }
  return false;
}

// Adds `s` to the end of the list, or grows the last struct instead. Two GC ranges are joined
// without comparing clocks, so the caller must pass a struct that starts exactly where the last
// one ends.
void push_struct(std::vector<Struct>& out, Struct&& s) {
  if (!out.empty()) {
    if (auto* b = std::get_if<Item>(&s)) {
      if (auto* a = std::get_if<Item>(&out.back()); a && try_join(*a, *b)) return;
    } else if (auto* g = std::get_if<Gc>(&s)) {
      if (auto* last = std::get_if<Gc>(&out.back())) {
        last->length += g->length;
        return;
      }
    }
  }
  out.push_back(std::move(s));
}

// Sweeps the spans in clock order, with `end` as the first clock not yet covered. Spans 0-5, 3-8
// and 10-12 (ends exclusive) give the first whole, the second cut by 2 to start at 5, a skip of
// length 2 at 8, then the third. `spans` must not be empty.
void merge_client(uint64_t client, std::vector<Span>& spans, std::vector<Struct>& out) {
  // Inputs usually arrive in clock order; sort only when they do not.
  const auto by_clock = [](const Span& a, const Span& b) {
    return a.clock < b.clock || (a.clock == b.clock && a.seq < b.seq);
  };
  if (!std::is_sorted(spans.begin(), spans.end(), by_clock)) {
    std::sort(spans.begin(), spans.end(), by_clock);
  }
  out.reserve(spans.size());
  // Starting at the first clock means no skip is put before it; the block simply begins there.
  uint64_t end = spans.front().clock;
  for (const Span& sp : spans) {
    const uint64_t sp_end = sp.clock + sp.length;
    // A repeated struct ends here, as does one lying inside what was kept. Of two equal ranges the
    // one with the lower `seq` stays.
    if (sp_end <= end) continue;  // held already
    if (sp.clock > end) {
      out.push_back(Skip{Id{client, end}, sp.clock - end});
      // The last element is now a skip, so there is nothing to join with.
      out.push_back(std::move(*sp.s));
    } else if (sp.clock == end) {
      push_struct(out, std::move(*sp.s));
    } else {
      // This span starts before `end` and finishes after it, so the offset is above 0 and below
      // its length, as slice_struct requires.
      push_struct(out, slice_struct(*sp.s, end - sp.clock));
    }
    end = sp_end;
  }
}


// Gives one sorted list of separate ranges per client, clients in descending order so that the
// result does not hang on the hash map's order. The ranges in `deletes` are sorted in place.
std::vector<ClientDeletes> join_deletes(std::unordered_map<uint64_t, std::vector<DeleteRange>>& deletes) {
  std::vector<uint64_t> ds_clients;
  for (const auto& [client, ranges] : deletes) {
    // add_deletes makes an entry before it looks at the ranges, so a client can have an empty
    // list.
    if (!ranges.empty()) ds_clients.push_back(client);
  }
  std::sort(ds_clients.begin(), ds_clients.end(), std::greater<>());
  std::vector<ClientDeletes> out;
  out.reserve(ds_clients.size());
  for (uint64_t client : ds_clients) {
    auto& ranges = deletes[client];
    std::sort(ranges.begin(), ranges.end(),
              [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    ClientDeletes cd;
    cd.client = client;
    for (const auto& r : ranges) {
      // Touching ranges join as well as overlapping ones: {0,3} and {3,2} become {0,5}. The
      // maximum keeps a range that contains the next from shrinking: {0,10} and {2,3} stay {0,10}.
      if (!cd.ranges.empty() && r.clock <= cd.ranges.back().clock + cd.ranges.back().length) {
        auto& last = cd.ranges.back();
        last.length = std::max(last.clock + last.length, r.clock + r.length) - last.clock;
      } else {
        cd.ranges.push_back(r);
      }
    }
    out.push_back(std::move(cd));
  }
  return out;
}

void add_deletes(std::unordered_map<uint64_t, std::vector<DeleteRange>>& deletes,
                 const std::vector<ClientDeletes>& ds) {
  for (const auto& cd : ds) {
    auto& ranges = deletes[cd.client];
    for (const auto& r : cd.ranges) {
      if (r.length > 0) ranges.push_back(r);
    }
  }
}

}  // namespace

// Takes the updates by value because the spans point into their structs, which are then moved into
// the result.
Update merge_decoded(std::vector<Update> updates) {
  Update result;
  std::unordered_map<uint64_t, std::vector<Span>> by_client;
  std::unordered_map<uint64_t, std::vector<DeleteRange>> deletes;
  for (auto& u : updates) {
    for (auto& cs : u.clients) {
      auto& spans = by_client[cs.client];
      // Clocks are counted up from the first struct's id by adding lengths, so the structs of a
      // client must follow each other without gaps.
      uint64_t clock = cs.structs.empty() ? 0 : struct_id(cs.structs.front()).clock;
      for (auto& s : cs.structs) {
        const uint64_t len = struct_length(s);
        // A skip moves the clock on but gives no span, so another input can fill that hole;
        // merge_client writes new skips for holes that remain.
        if (!std::holds_alternative<Skip>(s)) spans.push_back(Span{clock, len, &s, spans.size()});
        clock += len;
      }
    }
    add_deletes(deletes, u.delete_set);
  }

  std::vector<uint64_t> clients;
  clients.reserve(by_client.size());
  for (const auto& [client, spans] : by_client) {
    if (!spans.empty()) clients.push_back(client);
  }
  std::sort(clients.begin(), clients.end(), std::greater<>());
  result.clients.reserve(clients.size());
  for (uint64_t client : clients) {
    ClientStructs cs;
    cs.client = client;
    merge_client(client, by_client[client], cs.structs);
    result.clients.push_back(std::move(cs));
  }
  result.delete_set = join_deletes(deletes);
  return result;
}

std::expected<std::vector<uint8_t>, std::string> merge_updates(std::span<const std::vector<uint8_t>> updates) {
  // Filled completely before the references below are taken, since growing the vector later could
  // leave their block pointers dangling.
  std::vector<UpdateLayout> layouts;
  layouts.reserve(updates.size());
  size_t total = 0;
  for (size_t i = 0; i < updates.size(); ++i) {
    auto l = scan_update(updates[i]);
    if (!l) {
      // With a single input the message goes out as it is; otherwise it gets the position counted
      // from 1, such as "update 2: ...".
      if (updates.size() == 1) return std::unexpected(l.error());
      return std::unexpected(fmt::format("update {}: {}", i + 1, l.error()));
    }
    layouts.push_back(std::move(*l));
    total += updates[i].size();
  }

  struct Ref {
    size_t input;
    const ClientBlock* block;
  };
  std::unordered_map<uint64_t, std::vector<Ref>> by_client;
  std::unordered_map<uint64_t, std::vector<DeleteRange>> deletes;
  for (size_t i = 0; i < layouts.size(); ++i) {
    for (const auto& b : layouts[i].clients) {
      // Blocks without structs hold no clocks and would only disturb the range comparisons.
      if (b.count > 0) by_client[b.client].push_back(Ref{i, &b});
    }
    add_deletes(deletes, layouts[i].delete_set);
  }
  std::vector<uint64_t> clients;
  clients.reserve(by_client.size());
  for (const auto& [client, refs] : by_client) clients.push_back(client);
  std::sort(clients.begin(), clients.end(), std::greater<>());

  Writer w;  // the client blocks; their number is known at the end
  w.reserve(total + 16);
  uint64_t written = 0;
  for (uint64_t client : clients) {
    const auto& refs = by_client[client];  // in input order
    auto all = refs;
    std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) {
      return a.block->first_clock < b.block->first_clock ||
             (a.block->first_clock == b.block->first_clock && a.input < b.input);
    });
    // A block wholly inside clocks that earlier blocks hold without holes
    // adds nothing (full states sent again and again).
    std::vector<Ref> sorted;
    sorted.reserve(all.size());
    bool have_cover = false;
    uint64_t cover_end = 0;
    for (const Ref& ref : all) {
      const ClientBlock& b = *ref.block;
      // A block with skips has holes in its range, so it is kept and never counts as cover for
      // others.
      if (b.has_skip) {
        sorted.push_back(ref);
        continue;
      }
      // With 0-10 held, a block 2-7 is dropped, while 8-12 is kept and moves the cover to 12. A
      // block starting past the cover begins a new one, because the clocks between are not held.
      if (have_cover && b.first_clock <= cover_end) {
        if (b.end_clock <= cover_end) continue;
        cover_end = b.end_clock;
      } else {
        have_cover = true;
        cover_end = b.end_clock;
      }
      sorted.push_back(ref);
    }
    bool disjoint = true;
    for (size_t k = 1; k < sorted.size() && disjoint; ++k) {
      // Comparing neighbours is enough, because each block starts no earlier than the one before
      // it.
      disjoint = sorted[k].block->first_clock >= sorted[k - 1].block->end_clock;
    }
    if (disjoint) {
      // The usual case (a stored state and a newer update): copy the
      // encoded structs as they are, with a skip over any gap.
      uint64_t count = 0;
      // The struct count comes ahead of the structs in the encoding, so the skips for the gaps
      // must be counted before any are written.
      for (size_t k = 0; k < sorted.size(); ++k) {
        count += sorted[k].block->count;
        if (k > 0 && sorted[k].block->first_clock > sorted[k - 1].block->end_clock) ++count;
      }
      w.write_var_uint(count);
      w.write_var_uint(client);
      w.write_var_uint(sorted.front().block->first_clock);
      for (size_t k = 0; k < sorted.size(); ++k) {
        const ClientBlock& b = *sorted[k].block;
        if (k > 0 && b.first_clock > sorted[k - 1].block->end_clock) {
          // Has to equal kRefSkip in update.cpp. If one block ends at 8 and the next starts at 11,
          // the skip has length 3.
          w.write_u8(10);  // skip
          w.write_var_uint(b.first_clock - sorted[k - 1].block->end_clock);
        }
        // Encoded structs carry no clock of their own; a reader derives it from the first clock
        // and the lengths before. The bytes therefore stay valid behind any prefix that ends at
        // the right clock.
        w.write_bytes(std::span(updates[sorted[k].input]).subspan(b.begin, b.end - b.begin));
      }
      ++written;
      continue;
    }
    // Back to input order, so that the `seq` numbers given below let the earlier input win at
    // equal clocks.
    std::sort(sorted.begin(), sorted.end(), [](const Ref& a, const Ref& b) { return a.input < b.input; });
    // Owns the structs the spans point to, and so must outlive the merge_client call.
    std::vector<std::vector<Struct>> decoded;
    decoded.reserve(sorted.size());
    std::vector<Span> spans;
    for (const auto& ref : sorted) {
      decoded.push_back(decode_block(updates[ref.input], *ref.block));
      for (auto& s : decoded.back()) {
        if (!std::holds_alternative<Skip>(s)) {
          spans.push_back(Span{struct_id(s).clock, struct_length(s), &s, spans.size()});
        }
      }
    }
    ClientStructs cs;
    cs.client = client;
    if (spans.empty()) continue;  // only skips: nothing of this client is held
    merge_client(client, spans, cs.structs);
    TRY(encode_client_structs(w, cs));
    ++written;
  }
  // The number of clients leads the update but is known only now, so the blocks are gathered in
  // one writer and copied behind it in another.
  Writer out;
  out.reserve(w.bytes().size() + 16);
  out.write_var_uint(written);
  out.write_bytes(w.bytes());
  encode_delete_set(out, join_deletes(deletes));
  return out.take();
}

}  // namespace drelva::yjs
