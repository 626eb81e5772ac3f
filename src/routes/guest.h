#pragma once
// The "show guest pages" switch of a signed-in account and the count of the guest's pages.
#include <string_view>

#include "error.h"
#include "http/handler.h"

namespace drelva::routes {

// BadRequest "sign in first" for the guest session itself.
Status refuse_guest_session(std::string_view username);

Result<http::Response> get_guest_content(http::Ctx& ctx);
Result<http::Response> set_show_guest_pages(http::Ctx& ctx);

}  // namespace drelva::routes
