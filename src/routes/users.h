#pragma once
// Account administration: every signed-in user may list, create, read, change and delete users.
#include "http/handler.h"

namespace drelva::routes {

http::Response list_users(http::Ctx& ctx);
http::Response create_user(http::Ctx& ctx);
http::Response get_user(http::Ctx& ctx);
http::Response update_user(http::Ctx& ctx);
http::Response delete_user(http::Ctx& ctx);

}  // namespace drelva::routes
