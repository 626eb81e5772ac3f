#pragma once
// The "show guest pages" switch of a signed-in account and the count of the guest's pages
// (accounts/users.h holds the rules).
#include "http/handler.h"

namespace drelva::routes {

Result<http::Response> get_guest_content(http::Ctx& ctx);
Result<http::Response> set_show_guest_pages(http::Ctx& ctx);

}  // namespace drelva::routes
