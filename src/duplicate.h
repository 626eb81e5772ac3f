#pragma once
// Copying pages and widgets, within one workspace database and from one workspace into another.
// These hold the copying rules only: callers check access, choose the target and own the
// transaction, so a failed copy leaves nothing behind once the caller drops it. Nothing here
// commits.
//
// A copy is a private, unshared, writable page created by the given user, with its widgets in
// their order and the texts of text and rich-text widgets (content and rich-text JSON, never the
// collaborative state). Ratings, tags, comments, grants, text versions and chat histories are
// never copied; a copied AI-chat widget gets a fresh empty chat session of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "widgets.h"

namespace drelva {

struct Page;  // row record of `pages`
struct Text;  // row record of `texts`

namespace db {
class Pool;
class Tx;
}  // namespace db

// Copies a page of the same database into `folder_id`. A missing source is the database's
// no-row error (404 "resource not found"). Returns the new page row.
Result<Page> duplicate_page(db::Tx& tx, std::string_view page_id, std::string_view folder_id,
                            std::string_view creator_id);

// Copies one widget row onto `page_id` at `order_index`, with its text when it has one.
Result<Widget> duplicate_widget(db::Tx& tx, const Widget& source, std::string_view page_id,
                                std::int64_t order_index);

// Copies a page of the `source` workspace into `folder_id` of the workspace `target` is open on.
// NotFound "page not found" when the source has no such page. Returns the new page's id.
Result<std::string> copy_page_into_folder(const db::Pool& source, std::string_view page_id, db::Tx& target,
                                          std::string_view folder_id, std::string_view creator_id);

// Inserts a copy of a widget read from another workspace onto `page_id`. A text or rich-text
// widget always gets a text row: `text`'s content and JSON, or empty content when `text` is null.
// `time` goes into every timestamp written. Returns the new widget's id.
Result<std::string> copy_widget_into_page(db::Tx& target, std::string_view page_id, const Widget& widget,
                                          const Text* text, std::int64_t order_index, std::string_view time);

}  // namespace drelva
