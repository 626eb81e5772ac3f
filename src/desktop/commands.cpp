#include "desktop/commands.h"

#include <fmt/format.h>

#include "desktop/backend.h"
#include "exchange/demos.h"
#include "exchange/one_pager.h"
#include "exchange/transfer_commands.h"
#include "desktop/feature_flags.h"
#include "platform/webview.h"
#include "desktop/text_checking.h"
#include "desktop/workspace_commands.h"

namespace drelva {

namespace {

// An argument that is missing or of the wrong JSON type fails the call before the command runs.
struct ArgError {
  std::string text;
};

class Args {
 public:
  Args(const std::string& command, const json& args) : command_(command), args_(args) {}

  std::string text(const char* name) const {
    const json* value = find(name);
    if (!value || value->is_null()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", name, command_, command_, name)};
    if (!value->is_string()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", name, command_)};
    return value->get<std::string>();
  }
  std::optional<std::string> opt_text(const char* name) const {
    const json* value = find(name);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a string", name, command_)};
    return value->get<std::string>();
  }
  bool boolean(const char* name) const {
    const json* value = find(name);
    if (!value || value->is_null()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", name, command_, command_, name)};
    if (!value->is_boolean()) throw ArgError{fmt::format("invalid args `{}` for command `{}`: invalid type: expected a boolean", name, command_)};
    return value->get<bool>();
  }

 private:
  const json* find(const char* name) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  const std::string& command_;
  const json& args_;
};

// The one place a command's error becomes the text the desktop shows.
platform::CommandReply to_reply(Result<ojson>&& result) {
  if (!result) return std::unexpected(result.error().command_message());
  return std::move(*result);
}

CopySource copy_source(const Args& arguments) {
  return {arguments.opt_text("token"), arguments.opt_text("sourceWorkspaceId"), arguments.text("workspaceId"),
          arguments.opt_text("targetToken")};
}

}  // namespace

platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args) {
  try {
    Args arguments(name, args);
    if (name == "set_text_checking") {
      bool spellcheck = arguments.boolean("spellcheck"), autocorrect = arguments.boolean("autocorrect");
      auto view = shell.state<platform::WebView>();
      apply_text_checking(view.get(), spellcheck, autocorrect);
      return ojson(nullptr);
    }
    if (name == "open_html_document") {
      auto html = arguments.text("html");
      return to_reply(exchange::open_html_document(html, arguments.text("title")));
    }
    auto backend = shell.state<Backend>();
    if (name == "feature_flag_overrides") {
      if (!backend) return ojson::object();
      return feature_flag_overrides(backend->data_dir);
    }
    static const char* const kKnown[] = {
        "open_html_document", "list_workspaces", "create_workspace", "rename_workspace", "switch_workspace",
        "carry_session", "delete_workspace", "list_workspace_folders", "copy_page_to_workspace",
        "copy_folder_to_workspace", "copy_widget_to_workspace", "export_workspace", "import_workspace",
        "export_folder", "import_folder", "list_demos", "open_demo"};
    bool known = false;
    for (const char* command : kKnown) known = known || name == command;
    if (!known) return std::unexpected(fmt::format("command {} not found", name));
    if (!backend) return std::unexpected(std::string("The workspace isn't open yet."));
    Backend& workspaces = *backend;
    if (name == "list_workspaces") return to_reply(list_workspaces(workspaces));
    if (name == "create_workspace") return to_reply(create_workspace(workspaces, arguments.text("name")));
    if (name == "rename_workspace") {
      auto id = arguments.text("id");
      return to_reply(rename_workspace(workspaces, id, arguments.text("name")));
    }
    if (name == "switch_workspace") return to_reply(switch_workspace(workspaces, arguments.text("id")));
    if (name == "carry_session") return to_reply(carry_session(workspaces, arguments.text("token")));
    if (name == "delete_workspace") return to_reply(delete_workspace(workspaces, arguments.text("id")));
    if (name == "list_workspace_folders") return to_reply(list_workspace_folders(workspaces, arguments.text("id")));
    if (name == "copy_page_to_workspace") {
      auto source = copy_source(arguments);
      auto page = arguments.text("pageId");
      return to_reply(copy_page_to_workspace(workspaces, source, page, arguments.text("folderId")));
    }
    if (name == "copy_folder_to_workspace") {
      auto source = copy_source(arguments);
      auto folder = arguments.text("folderId");
      return to_reply(copy_folder_to_workspace(workspaces, source, folder, arguments.opt_text("parentId")));
    }
    if (name == "copy_widget_to_workspace") {
      auto source = copy_source(arguments);
      auto widget = arguments.text("widgetId");
      return to_reply(copy_widget_to_workspace(workspaces, source, widget, arguments.text("pageId")));
    }
    if (name == "export_workspace") return to_reply(exchange::export_workspace(workspaces, arguments.opt_text("token")));
    if (name == "import_workspace") return to_reply(exchange::import_workspace(workspaces, arguments.text("text")));
    if (name == "export_folder") {
      auto token = arguments.opt_text("token");
      return to_reply(exchange::export_folder(workspaces, token, arguments.text("folderId")));
    }
    if (name == "import_folder") {
      auto token = arguments.opt_text("token");
      auto text = arguments.text("text");
      return to_reply(exchange::import_folder(workspaces, token, text, arguments.opt_text("parentId")));
    }
    if (name == "list_demos") return to_reply(exchange::list_demos());
    if (name == "open_demo") return to_reply(exchange::open_demo(workspaces, arguments.text("id")));
    return std::unexpected(fmt::format("command {} not found", name));
  } catch (const ArgError& error) {
    return std::unexpected(error.text);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace drelva
