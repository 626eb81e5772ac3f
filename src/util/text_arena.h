#pragma once
// Many short texts kept in one buffer, for reads of thousands of values (the folder tree's ids,
// names and colours): each text is a piece, an offset and a length into the buffer, so the read
// costs a few buffer growths instead of a string per value, and a piece stays valid as the buffer
// grows. A view of a piece is valid until the next add.
//
//   TextArena arena;
//   auto name = arena.add(column_text);   // or TextArena::Piece{} for an absent value
//   std::string_view text = arena.view(name);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drelva {

class TextArena {
 public:
  // A text of the arena; a default piece is an absent value (SQL NULL), not an empty text.
  struct Piece {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool present = false;
  };

  Piece add(std::string_view text) {
    Piece piece{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size()), true};
    text_.append(text);
    return piece;
  }
  std::string_view view(Piece piece) const { return {text_.data() + piece.offset, piece.length}; }
  // A copy of the text, nullopt for an absent piece.
  std::optional<std::string> copy(Piece piece) const {
    return piece.present ? std::optional<std::string>(std::string(view(piece))) : std::nullopt;
  }
  // Bytes held: what a writer of every text needs at least.
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace drelva
