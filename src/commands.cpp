/*
 * Runs one command, chosen by name, with its arguments taken from JSON. The name is matched in
 * stages: commands that need no workspace first, then the one with an answer of its own when no
 * backend is there, then a check against the known names, and last those that require a backend.
 * Arguments are read through a small checker that throws on a bad one, and the dispatcher turns
 * that, like a standard exception, into the error side of the reply. Results come back through two
 * converters, as the two families of commands carry different error types.
 */
#include "commands.h"

#include <fmt/format.h>

#include "backend.h"
#include "exchange/one_pager.h"
#include "exchange/transfer_commands.h"
#include "feature_flags.h"
#include "platform/webview.h"
#include "text_checking.h"
#include "workspace_commands.h"

namespace drelva {

namespace {

// An argument that is missing or of the wrong JSON type fails the call before the command runs.
struct ArgError {
  std::string text;
};

// Keeps references to the command name and the JSON, so an instance must not outlive the call that
// made it.
class Args {
 public:
  Args(const std::string& command, const json& args) : command_(command), args_(args) {}

  // JSON null counts as missing here, but an empty string is accepted and passed on.
  std::string text(const char* name) const {
    const json* v = find(name);
    if (!v || v->is_null()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", name, command_, command_, name)};
    if (!v->is_string()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", name, command_)};
    return v->get<std::string>();
  }
  // Absent and null both give nullopt; a present value of another type still throws instead of
  // being taken as absent.
  std::optional<std::string> opt_text(const char* name) const {
    const json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", name, command_)};
    return v->get<std::string>();
  }
  bool boolean(const char* name) const {
    const json* v = find(name);
    if (!v || v->is_null()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", name, command_, command_, name)};
    if (!v->is_boolean()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a boolean", name, command_)};
    return v->get<bool>();
  }

 private:
  // Arguments that are not a JSON object act as if they had no keys, so a required one is reported
  // missing. The pointer refers into the caller's JSON.
  const json* find(const char* name) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  const std::string& command_;
  const json& args_;
};

platform::CommandReply to_reply(const CommandResult& r) {
  if (!r) return std::unexpected(r.error());
  return *r;
}

// Unlike to_reply, which hands the error on as it is, this takes the text from the error's
// command_message().
platform::CommandReply exchange_reply(Result<ojson>&& r) {
  if (!r) return std::unexpected(r.error().command_message());
  return std::move(*r);
}

// Braces evaluate their items left to right, so with several bad arguments the first in this order
// is the one reported.
CopySource copy_source(const Args& a) {
  return {a.opt_text("token"), a.opt_text("sourceWorkspaceId"), a.text("workspaceId"), a.opt_text("targetToken")};
}

}  // namespace

platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args) {
  try {
    Args a(name, args);
    if (name == "set_text_checking") {
      // Both flags are read before the view is touched, so a bad second argument leaves the
      // settings unchanged.
      bool spellcheck = a.boolean("spellcheck"), autocorrect = a.boolean("autocorrect");
      auto view = shell.state<platform::WebView>();
      apply_text_checking(view.get(), spellcheck, autocorrect);
      return ojson(nullptr);
    }
    if (name == "open_html_document") {
      // Read into a local first because C++ leaves the order of function arguments open: with both
      // keys missing, the error names `html`. The branches below with several arguments do the
      // same.
      auto html = a.text("html");
      return exchange_reply(exchange::open_html_document(html, a.text("title")));
    }
    auto backend = shell.state<Backend>();
    if (name == "feature_flag_overrides") {
      if (!backend) return ojson::object();
      return feature_flag_overrides(backend->data_dir);
    }
    // A command needs its name here as well as a branch below; without the entry it is answered as
    // not found. Checking names first also means an unknown one gets that answer even while no
    // workspace is open.
    static const char* const kKnown[] = {
        "open_html_document", "list_workspaces", "create_workspace", "rename_workspace", "switch_workspace",
        "carry_session", "delete_workspace", "list_workspace_folders", "copy_page_to_workspace",
        "copy_folder_to_workspace", "copy_widget_to_workspace", "export_workspace", "import_workspace",
        "export_folder", "import_folder", "list_demos", "open_demo"};
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return std::unexpected(fmt::format("command {} not found", name));
    // Comes before arguments are read, so without a backend a call with bad arguments gets this
    // message too.
    if (!backend) return std::unexpected(std::string("The workspace isn't open yet."));
    Backend& b = *backend;
    if (name == "list_workspaces") return to_reply(list_workspaces(b));
    if (name == "create_workspace") return to_reply(create_workspace(b, a.text("name")));
    if (name == "rename_workspace") {
      auto id = a.text("id");
      return to_reply(rename_workspace(b, id, a.text("name")));
    }
    if (name == "switch_workspace") return to_reply(switch_workspace(b, a.text("id")));
    if (name == "carry_session") return to_reply(carry_session(b, a.text("token")));
    if (name == "delete_workspace") return to_reply(delete_workspace(b, a.text("id")));
    if (name == "list_workspace_folders") return to_reply(list_workspace_folders(b, a.text("id")));
    if (name == "copy_page_to_workspace") {
      auto c = copy_source(a);
      auto page = a.text("pageId");
      return to_reply(copy_page_to_workspace(b, c, page, a.text("folderId")));
    }
    if (name == "copy_folder_to_workspace") {
      auto c = copy_source(a);
      auto folder = a.text("folderId");
      return to_reply(copy_folder_to_workspace(b, c, folder, a.opt_text("parentId")));
    }
    if (name == "copy_widget_to_workspace") {
      auto c = copy_source(a);
      auto widget = a.text("widgetId");
      return to_reply(copy_widget_to_workspace(b, c, widget, a.text("pageId")));
    }
    if (name == "export_workspace") return exchange_reply(exchange::export_workspace(b, a.opt_text("token")));
    if (name == "import_workspace") return exchange_reply(exchange::import_workspace(b, a.text("text")));
    if (name == "export_folder") {
      auto token = a.opt_text("token");
      return exchange_reply(exchange::export_folder(b, token, a.text("folderId")));
    }
    if (name == "import_folder") {
      auto token = a.opt_text("token");
      auto text = a.text("text");
      return exchange_reply(exchange::import_folder(b, token, text, a.opt_text("parentId")));
    }
    // The demos come with their own module.
    return std::unexpected(fmt::format("command {} not found", name));
  } catch (const ArgError& e) {
    // ArgError does not derive from std::exception, so it needs this handler of its own.
    return std::unexpected(e.text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace drelva
