/*
 * Turns a command name and a JSON object into one call of a shell or backend function, driven by a
 * constant table. invoke_command finds the entry, looks up the Backend when the entry needs one,
 * wraps the JSON in Args and runs the entry's lambda, which reads its arguments and passes them
 * on. The same table feeds the name list, the command-line specs and the heavy-command test, so an
 * entry added there reaches all of them. Failures arrive as Result values or exceptions and leave
 * invoke_command as one text, except running out of memory, which stays an exception.
 */
#include "desktop/commands.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "desktop/backend.h"
#include "desktop/demo_commands.h"
#include "desktop/feature_flags.h"
#include "desktop/text_checking.h"
#include "desktop/transfer_commands.h"
#include "desktop/workspace_commands.h"
#include "db/query.h"
#include "exchange/demos.h"
#include "exchange/one_pager.h"
#include "platform/webview.h"

namespace drelva {

namespace {

using Argument = platform::CommandArgument;
using ArgumentKind = platform::CommandArgument::Kind;

// An argument that is missing or of the wrong JSON type fails the call before the command runs,
// with a text that names the argument and the command. Only the arguments of the command's table
// entry are read, so the table `drelva invoke` checks against is the one the commands use.
class Args {
 public:
  // Keeps a view, a span and a reference without copying, so what they refer to must outlive the
  // object; invoke_command builds it on its stack for a single run.
  Args(std::string_view command, std::span<const Argument> declared, const json& args)
      : command_(command), declared_(declared), args_(args) {}

  // A JSON null counts as missing, but an empty string is passed on as it is: for
  // create_workspace, {"name": null} answers "create_workspace needs `name`" while {"name": ""}
  // reaches the command.
  Result<std::string> text(const char* name) const {
    const json* value = TRY(find(name));
    if (!value || value->is_null()) return fail(missing(name));
    if (!value->is_string()) return fail(wrong_type(name, ArgumentKind::Text));
    return value->get<std::string>();
  }
  // Absent and null both give nullopt, yet a value of another type is still refused: {"token": 5}
  // fails export_folder with "export_folder takes `token` as a text".
  Result<std::optional<std::string>> opt_text(const char* name) const {
    const json* value = TRY(find(name));
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) return fail(wrong_type(name, ArgumentKind::Text));
    return value->get<std::string>();
  }
  // Nothing is converted: 1 and "true" are refused, only a JSON true or false passes.
  Result<bool> boolean(const char* name) const {
    const json* value = TRY(find(name));
    if (!value || value->is_null()) return fail(missing(name));
    if (!value->is_boolean()) return fail(wrong_type(name, ArgumentKind::Boolean));
    return value->get<bool>();
  }

 private:
  // Has three outcomes: an error for a name outside the command's table entry, a null pointer for
  // an argument the call left out, and otherwise a pointer into args_, valid only as long as that
  // JSON is. The caller decides whether a null pointer is an error.
  Result<const json*> find(std::string_view name) const {
    if (std::ranges::find(declared_, name, &Argument::name) == declared_.end())
      return fail(AppError::internal(fmt::format("{} reads `{}`, which its table entry doesn't list", command_, name)));
    // Arguments that are not an object, such as a plain null, read as an empty set, so
    // export_workspace still runs, without a token.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  AppError missing(std::string_view name) const {
    return AppError::bad_request(fmt::format("{} needs `{}`", command_, name));
  }
  AppError wrong_type(std::string_view name, ArgumentKind kind) const {
    return AppError::bad_request(fmt::format("{} takes `{}` as {}", command_, name,
                                             kind == ArgumentKind::Text ? "a text" : "true or false"));
  }
  std::string_view command_;
  std::span<const Argument> declared_;
  const json& args_;
};

// What a command runs with. `backend` is set for every command whose entry needs it.
struct Call {
  platform::Shell& shell;
  // Borrowed from the shared_ptr that invoke_command holds during the run, so a command must not
  // keep it; null for a Needs::Shell command.
  Backend* backend;
  const Args& args;
  platform::TextOutput* output;  // for a long text result, when the caller gives one
};

// Arguments are read in the order written, so the first bad one is the one reported.
Result<CopySource> copy_source(const Args& arguments) {
  auto token = TRY(arguments.opt_text("token"));
  auto source_workspace = TRY(arguments.opt_text("sourceWorkspaceId"));
  auto workspace = TRY(arguments.text("workspaceId"));
  // Braces evaluate left to right and the other three are already read, so targetToken comes last,
  // matching the order in the kCopy tables.
  return CopySource{std::move(token), std::move(source_workspace), std::move(workspace),
                    TRY(arguments.opt_text("targetToken"))};
}

// Shell marks a command that can run before the backend has started. It gets no Backend from the
// dispatcher; feature_flag_overrides looks it up itself.
enum class Needs { Shell, Backend };
// Heavy: holds a whole workspace's file in memory while it runs (is_heavy_command).
enum class Weight { Light, Heavy };

struct Command {
  platform::CommandSpec spec;  // name, summary line and arguments, for `drelva invoke`
  Needs needs;
  Weight weight;
  // A plain function pointer, which lets the table be constexpr; the lambdas therefore capture
  // nothing and get everything through Call.
  Result<ojson> (*run)(const Call& call);
};

// The arguments of each command, in the order the command reads them.
constexpr Argument text(std::string_view name) { return {name, ArgumentKind::Text, true}; }
// The false is only part of the description. Whether a missing value is refused here depends on
// the lambda reading it with text or opt_text, so the two have to agree.
constexpr Argument optional_text(std::string_view name) { return {name, ArgumentKind::Text, false}; }
constexpr Argument yes_no(std::string_view name) { return {name, ArgumentKind::Boolean, true}; }
// A text usually given as a file holding `what`.
constexpr Argument file_text(std::string_view name, std::string_view what) {
  return {name, ArgumentKind::Text, true, what};
}
// The lists are named arrays with static storage because a spec refers to its arguments without
// owning them.
constexpr Argument kTextChecking[] = {yes_no("spellcheck"), yes_no("autocorrect")};
constexpr Argument kHtmlDocument[] = {file_text("html", "the HTML"), text("title")};
constexpr Argument kName[] = {text("name")};
constexpr Argument kIdAndName[] = {text("id"), text("name")};
constexpr Argument kId[] = {text("id")};
constexpr Argument kToken[] = {text("token")};
constexpr Argument kOptionalToken[] = {optional_text("token")};
// copy_source's four, then what is copied and where to.
constexpr Argument kCopyPage[] = {optional_text("token"), optional_text("sourceWorkspaceId"), text("workspaceId"),
                                  optional_text("targetToken"), text("pageId"), text("folderId")};
constexpr Argument kCopyFolder[] = {optional_text("token"), optional_text("sourceWorkspaceId"), text("workspaceId"),
                                    optional_text("targetToken"), text("folderId"), optional_text("parentId")};
constexpr Argument kCopyWidget[] = {optional_text("token"), optional_text("sourceWorkspaceId"), text("workspaceId"),
                                    optional_text("targetToken"), text("widgetId"), text("pageId")};
constexpr Argument kImportWorkspace[] = {file_text("text", "the export")};
constexpr Argument kExportFolder[] = {optional_text("token"), text("folderId")};
constexpr Argument kImportFolder[] = {optional_text("token"), file_text("text", "the export"),
                                      optional_text("parentId")};

// The commands, one entry each. A Backend command answers "The workspace isn't open yet." until
// the backend has started.
constexpr Command kCommands[] = {
    {{"set_text_checking", "turn the web view's spelling check and autocorrection on or off", kTextChecking},
     Needs::Shell,
     Weight::Light,
     [](const Call& call) -> Result<ojson> {
       // Both values are read before the view is touched, so a bad `autocorrect` does not leave
       // the spelling check changed on its own.
       bool spellcheck = TRY(call.args.boolean("spellcheck"));
       bool autocorrect = TRY(call.args.boolean("autocorrect"));
       auto view = call.shell.state<platform::WebView>();
       apply_text_checking(view.get(), spellcheck, autocorrect);
       // A command with nothing to report succeeds with a JSON null.
       return ojson(nullptr);
     }},
    {{"open_html_document", "write a one-page HTML document to the temporary folder and open it", kHtmlDocument},
     Needs::Shell,
     Weight::Light,
     [](const Call& call) -> Result<ojson> {
       // Read in a statement of its own because C++ leaves the evaluation order of function
       // arguments open. With both missing, the reply is sure to name `html`; the other entries
       // with several arguments do the same.
       auto html = TRY(call.args.text("html"));
       return exchange::open_html_document(html, TRY(call.args.text("title")));
     }},
    {{"feature_flag_overrides", "the feature flags set in feature-flags.json", {}}, Needs::Shell, Weight::Light,
     [](const Call& call) -> Result<ojson> {
       auto backend = call.shell.state<Backend>();
       // Without a Backend there is no data folder to read, so the answer is an empty set of
       // overrides and not an error.
       if (!backend) return ojson::object();
       return feature_flag_overrides(backend->data_dir);
     }},
    {{"list_workspaces", "the workspaces and which one is active", {}}, Needs::Backend, Weight::Light,
     [](const Call& call) { return list_workspaces(*call.backend); }},
    {{"create_workspace", "create an empty workspace and make it active", kName}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> { return create_workspace(*call.backend, TRY(call.args.text("name"))); }},
    {{"rename_workspace", "rename a workspace", kIdAndName}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> {
       auto id = TRY(call.args.text("id"));
       return rename_workspace(*call.backend, id, TRY(call.args.text("name")));
     }},
    {{"switch_workspace", "make another workspace the active one", kId}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> { return switch_workspace(*call.backend, TRY(call.args.text("id"))); }},
    {{"carry_session", "sign the same account in to the workspace active now", kToken}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> { return carry_session(*call.backend, TRY(call.args.text("token"))); }},
    {{"delete_workspace", "remove a workspace and its folder", kId}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> { return delete_workspace(*call.backend, TRY(call.args.text("id"))); }},
    {{"list_workspace_folders", "the folders of a workspace", kId}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> {
       return list_workspace_folders(*call.backend, TRY(call.args.text("id")));
     }},
    {{"copy_page_to_workspace", "copy a page into a folder of another workspace", kCopyPage},
     Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       // Takes the four shared arguments first, so a missing `workspaceId` is reported ahead of a
       // missing `pageId`.
       auto source = TRY(copy_source(call.args));
       auto page = TRY(call.args.text("pageId"));
       return copy_page_to_workspace(*call.backend, source, page, TRY(call.args.text("folderId")));
     }},
    {{"copy_folder_to_workspace", "copy a folder with its subfolders and pages into another workspace", kCopyFolder},
     Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       auto source = TRY(copy_source(call.args));
       auto folder = TRY(call.args.text("folderId"));
       return copy_folder_to_workspace(*call.backend, source, folder, TRY(call.args.opt_text("parentId")));
     }},
    {{"copy_widget_to_workspace", "copy a widget onto a page of another workspace", kCopyWidget},
     Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       auto source = TRY(copy_source(call.args));
       auto widget = TRY(call.args.text("widgetId"));
       return copy_widget_to_workspace(*call.backend, source, widget, TRY(call.args.text("pageId")));
     }},
    {{"export_workspace", "the active workspace as an export file", kOptionalToken}, Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       // The output is handed on unchecked and is null when the caller gave none.
       return export_workspace(*call.backend, TRY(call.args.opt_text("token")), call.output);
     }},
    {{"import_workspace", "import an export file as a new workspace and make it active", kImportWorkspace},
     Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       return import_workspace(*call.backend, TRY(call.args.text("text")));
     }},
    {{"export_folder", "one folder and its subfolders as an export file", kExportFolder}, Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       auto token = TRY(call.args.opt_text("token"));
       return export_folder(*call.backend, token, TRY(call.args.text("folderId")), call.output);
     }},
    {{"import_folder", "add an export file's folders to the active workspace", kImportFolder},
     Needs::Backend, Weight::Heavy,
     [](const Call& call) -> Result<ojson> {
       auto token = TRY(call.args.opt_text("token"));
       // From here the local hides the table helper of the same name; call.args.text is a member
       // and is not affected.
       auto text = TRY(call.args.text("text"));
       return import_folder(*call.backend, token, text, TRY(call.args.opt_text("parentId")));
     }},
    {{"list_demos", "the demo workspaces of the demo index", {}}, Needs::Backend, Weight::Light,
     [](const Call&) { return exchange::list_demos(); }},
    {{"open_demo", "download a demo once and open it as a read-only workspace", kId}, Needs::Backend, Weight::Light,
     [](const Call& call) -> Result<ojson> { return open_demo(*call.backend, TRY(call.args.text("id"))); }},
};

// Compares exactly, including case, and stops at the first match, so a second entry with the same
// name would never run.
constexpr const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.spec.name == name) return &command;
  return nullptr;
}

}  // namespace

// The array is filled once, on the first call, and lives until the program ends, so the returned
// span stays valid. Initialising a local static is thread-safe.
std::span<const std::string_view> command_names() {
  static const auto names = [] {
    std::array<std::string_view, std::size(kCommands)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCommands[i].spec.name;
    return out;
  }();
  return names;
}

// The specs are copied out because a span needs them side by side, while in kCommands each sits
// among its needs, weight and function.
std::span<const platform::CommandSpec> command_specs() {
  static const auto specs = [] {
    std::array<platform::CommandSpec, std::size(kCommands)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCommands[i].spec;
    return out;
  }();
  return specs;
}

// An unknown name counts as not heavy; the dispatcher is what refuses it.
bool is_heavy_command(std::string_view name) {
  const Command* command = find_command(name);
  return command && command->weight == Weight::Heavy;
}

platform::CommandReply invoke_command(platform::Shell& shell, const std::string& name, const json& args,
                                      platform::TextOutput* output) {
  const Command* command = find_command(name);
  if (!command) return std::unexpected(fmt::format(platform::kNoSuchCommandReply, name));
  // Declared outside the branch so that the Backend stays alive until the command has returned.
  std::shared_ptr<Backend> backend;
  if (command->needs == Needs::Backend) {
    backend = shell.state<Backend>();
    // Comes before any argument is read, so until the backend has started even a call with bad
    // arguments gets this text.
    if (!backend) return std::unexpected(std::string("The workspace isn't open yet."));
  }
  // std::bad_alloc derives from std::exception, so its handler has to stand first; after the
  // general one it would never be reached and the failure would become an ordinary error text.
  try {
    Args arguments(command->spec.name, command->spec.arguments, args);
    auto result = command->run(Call{shell, backend.get(), arguments, output});
    // The one place a command's error becomes the text the desktop shows.
    if (!result) return std::unexpected(result.error().command_message());
    // Moved because an export's reply can be large, and a copy would hold it in memory twice.
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    throw;  // answered by the channel that took the command, once its values are gone
  } catch (const std::exception& error) {
    // A database error that means memory ran out is thrown on as bad_alloc, so the caller sees one
    // kind of exception for both. A throw inside a handler is not caught by its neighbours and
    // leaves the function.
    if (db::is_out_of_memory(error)) throw std::bad_alloc();
    // Copied into a string because what() points into the exception, which is gone once the
    // handler ends.
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace drelva
