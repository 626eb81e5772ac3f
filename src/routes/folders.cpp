#include "routes/folders.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "db/query.h"
#include "duplicate.h"
#include "pages.h"
#include "permissions.h"
#include "records.h"
#include "state.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace drelva::routes {

namespace {

const db::Pool& pool_of(const http::Ctx& ctx) { return *ctx.st().db; }

// A member that may be absent (leave as is), null (clear) or a text (set).
struct TriState {
  bool present = false;
  std::optional<std::string> value;
};

TriState read_tri(http::BodyReader& r, const char* name) {
  TriState t;
  const json* v = r.raw(name);
  if (!v) return t;
  t.present = true;
  if (v->is_null()) return t;
  if (!v->is_string()) {
    r.opt_string(name);  // records the framework's type error
    return t;
  }
  t.value = v->get<std::string>();
  return t;
}

}  // namespace

http::Response get_folder_tree(http::Ctx& ctx) {
  auto tree = build_folder_tree(pool_of(ctx), ctx.user().sub);
  if (!tree) return http::Response::error(tree.error());
  return http::Response::json(to_json(*tree));
}

http::Response create_folder(http::Ctx& ctx) {
  struct Body {
    std::string name;
    std::optional<std::string> parent_id, color;
  };
  auto body = http::read_body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.name = r.req_string("name");
    b.parent_id = r.opt_string("parent_id");
    b.color = r.opt_string("color");
    return b;
  });
  if (!body) return body.error();
  auto f = insert_folder(pool_of(ctx), body->name, body->parent_id, body->color);
  if (!f) return http::Response::error(f.error());
  return http::Response::json(folder_json(*f));
}

http::Response get_folder(http::Ctx& ctx) {
  auto f = load_folder(pool_of(ctx), ctx.param("id"));
  if (!f) return http::Response::error(f.error());
  return http::Response::json(folder_json(*f));
}

http::Response update_folder(http::Ctx& ctx) {
  struct Body {
    std::optional<std::string> name;
    TriState parent_id, color;
  };
  auto body = http::read_body<Body>(ctx.req, [](http::BodyReader& r) {
    Body b;
    b.name = r.opt_string("name");
    b.parent_id = read_tri(r, "parent_id");
    b.color = read_tri(r, "color");
    return b;
  });
  if (!body) return body.error();
  const auto& pool = pool_of(ctx);
  auto folder = load_folder(pool, ctx.param("id"));
  if (!folder) return http::Response::error(folder.error());

  if (body->name) {
    if (is_blank(*body->name)) return http::Response::error(AppError::bad_request("name cannot be empty"));
    folder->name = *body->name;
  }
  auto conn = pool.get();
  if (!conn) return http::Response::error(conn.error());
  if (body->parent_id.present) {
    if (body->parent_id.value) {
      // Walk up from the new parent: meeting the folder itself means a move under its own
      // subtree. A chain that loops without reaching the top level never ends at a real parent.
      std::string current = *body->parent_id.value;
      std::unordered_set<std::string> seen;
      while (true) {
        if (current == folder->id)
          return http::Response::error(AppError::bad_request("cannot move a folder into its own descendant"));
        if (!seen.insert(current).second)
          return http::Response::error(AppError::bad_request("parent folder not found"));
        auto parent = db::query_opt(conn->db(), "SELECT parent_id FROM folders WHERE id = $1",
                                    [](const db::Row& r) { return r.opt_text("parent_id"); }, current);
        if (!parent) return http::Response::error(parent.error());
        if (!*parent) return http::Response::error(AppError::bad_request("parent folder not found"));
        if (!**parent) break;
        current = ***parent;
      }
    }
    folder->parent_id = body->parent_id.value;
  }
  if (body->color.present) folder->color = body->color.value;
  folder->updated_at = now_rfc3339();
  auto r = db::exec(conn->db(), "UPDATE folders SET name = $1, parent_id = $2, color = $3, updated_at = $4 WHERE id = $5",
                    folder->name, folder->parent_id, folder->color, folder->updated_at, folder->id);
  if (!r) return http::Response::error(r.error());
  return http::Response::json(folder_json(*folder));
}

http::Response delete_folder(http::Ctx& ctx) {
  bool force = false;
  auto pairs = http::parse_query(ctx.req.query);
  if (!pairs) return http::query_error("invalid query string");
  bool seen_force = false;
  for (const auto& [k, v] : *pairs) {
    if (k != "force") continue;
    if (seen_force) return http::query_error("duplicate field `force`");
    seen_force = true;
    if (v == "true") force = true;
    else if (v == "false") force = false;
    else return http::query_error("force: provided string was not `true` or `false`");
  }

  const auto& pool = pool_of(ctx);
  auto folder = load_folder(pool, ctx.param("id"));
  if (!folder) return http::Response::error(folder.error());
  auto conn = pool.get();
  if (!conn) return http::Response::error(conn.error());
  auto& dbh = conn->db();
  auto count = [&](const char* sql) {
    return db::query_one(dbh, sql, [](const db::Row& r) { return r.i64("COUNT(*)"); }, folder->id);
  };
  auto children = count("SELECT COUNT(*) FROM folders WHERE parent_id = $1");
  if (!children) return http::Response::error(children.error());
  auto pages = count("SELECT COUNT(*) FROM pages WHERE folder_id = $1");
  if (!pages) return http::Response::error(pages.error());
  if ((*children > 0 || *pages > 0) && !force)
    return http::Response::error(AppError::conflict(
        "folder is not empty - pass force=true in the query string to delete it and everything inside"));

  auto subtree = subtree_folder_ids(dbh, folder->id);
  if (!subtree) return http::Response::error(subtree.error());
  for (const auto& id : *subtree) {
    auto creators = db::query_all(dbh, "SELECT creator_id FROM pages WHERE folder_id = $1",
                                  [](const db::Row& r) { return r.text("creator_id"); }, id);
    if (!creators) return http::Response::error(creators.error());
    for (const auto& c : *creators)
      if (c != ctx.user().sub)
        return http::Response::error(AppError::forbidden("only the page's creator can do this"));
  }

  auto tx = db::Tx::begin(*conn);
  if (!tx) return http::Response::error(tx.error());
  for (const auto& id : *subtree)
    if (auto r = db::exec(tx->db(), "DELETE FROM pages WHERE folder_id = $1", id); !r)
      return http::Response::error(r.error());
  for (auto it = subtree->rbegin(); it != subtree->rend(); ++it)
    if (auto r = db::exec(tx->db(), "DELETE FROM folders WHERE id = $1", *it); !r)
      return http::Response::error(r.error());
  if (auto c = tx->commit(); !c) return http::Response::error(c.error());
  return http::Response::deleted();
}

http::Response duplicate_folder(http::Ctx& ctx) {
  struct Body {
    std::optional<std::string> parent_id;
  };
  auto body = http::read_body<Body>(ctx.req, [](http::BodyReader& r) { return Body{r.opt_string("parent_id")}; });
  if (!body) return body.error();
  const auto& pool = pool_of(ctx);
  const std::string& user = ctx.user().sub;
  auto source = load_folder(pool, ctx.param("id"));
  if (!source) return http::Response::error(source.error());
  if (body->parent_id)
    if (auto p = load_folder(pool, *body->parent_id); !p) return http::Response::error(p.error());

  std::vector<std::string> subtree;
  std::vector<std::string> page_ids;
  {
    auto conn = pool.get();
    if (!conn) return http::Response::error(conn.error());
    auto ids = subtree_folder_ids(conn->db(), source->id);
    if (!ids) return http::Response::error(ids.error());
    subtree = std::move(*ids);
    for (const auto& id : subtree) {
      auto pages = db::query_all(conn->db(), "SELECT id FROM pages WHERE folder_id = $1",
                                 [](const db::Row& r) { return r.text("id"); }, id);
      if (!pages) return http::Response::error(pages.error());
      page_ids.insert(page_ids.end(), pages->begin(), pages->end());
    }
  }
  for (const auto& p : page_ids)
    if (auto a = require_page_access(pool, p, user, AccessLevel::Read); !a) return http::Response::error(a.error());

  // Only the folders collected above are copied, each once: a copy placed inside the source's
  // own subtree is never read back as a folder to copy.
  std::unordered_set<std::string> to_copy(subtree.begin(), subtree.end());
  to_copy.erase(source->id);
  auto conn = pool.get();
  if (!conn) return http::Response::error(conn.error());
  auto tx = db::Tx::begin(*conn);
  if (!tx) return http::Response::error(tx.error());
  auto& dbh = tx->db();
  std::string now = now_rfc3339();
  std::optional<Folder> result;
  std::vector<std::pair<std::string, std::optional<std::string>>> level{{source->id, body->parent_id}};
  while (!level.empty()) {
    std::vector<std::pair<std::string, std::optional<std::string>>> next;
    for (const auto& [id, parent] : level) {
      auto src = db::query_one(dbh, "SELECT * FROM folders WHERE id = $1", read_folder, id);
      if (!src) return http::Response::error(src.error());
      Folder copy;
      copy.id = new_uuid();
      copy.name = src->name;
      copy.parent_id = parent;
      copy.color = src->color;
      copy.created_at = now;
      copy.updated_at = now;
      auto r = db::exec(dbh,
                        "INSERT INTO folders (id, name, parent_id, color, created_at, updated_at) VALUES ($1, $2, "
                        "$3, $4, $5, $6)",
                        copy.id, copy.name, copy.parent_id, copy.color, copy.created_at, copy.updated_at);
      if (!r) return http::Response::error(r.error());
      if (id == source->id) result = copy;
      auto page_ids = db::query_all(dbh, "SELECT id FROM pages WHERE folder_id = $1",
                                    [](const db::Row& row) { return row.text("id"); }, id);
      if (!page_ids) return http::Response::error(page_ids.error());
      for (const auto& p : *page_ids)
        if (auto d = duplicate_page(*tx, p, copy.id, user); !d) return http::Response::error(d.error());
      auto children = db::query_all(dbh, "SELECT id FROM folders WHERE parent_id = $1",
                                    [](const db::Row& row) { return row.text("id"); }, id);
      if (!children) return http::Response::error(children.error());
      for (auto& c : *children)
        if (to_copy.erase(c) > 0) next.emplace_back(std::move(c), copy.id);
    }
    level = std::move(next);
  }
  if (!result) return http::Response::error(AppError::internal("root folder was not duplicated"));
  if (auto c = tx->commit(); !c) return http::Response::error(c.error());
  return http::Response::json(folder_json(*result));
}

}  // namespace drelva::routes
