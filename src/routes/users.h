#pragma once
// Account administration: every signed-in user may list, create, read, change and delete users.
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> list_users(http::Ctx& ctx);
Result<http::Response> create_user(http::Ctx& ctx);
Result<http::Response> get_user(http::Ctx& ctx);
Result<http::Response> update_user(http::Ctx& ctx);
Result<http::Response> delete_user(http::Ctx& ctx);

}  // namespace drelva::routes
