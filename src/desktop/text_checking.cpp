#include "desktop/text_checking.h"

namespace drelva {

namespace {
// Toggles are only sent when the validated state differs, since each send flips the setting.
void set_toggle_state(platform::WebView& view, const char* action, bool wanted) {
  if (view.validate_toggle(action) != wanted) view.perform_toggle(action);
}
}  // namespace

void apply_text_checking(platform::WebView* view, bool spellcheck, bool autocorrect) {
  if (!view) return;
  set_toggle_state(*view, platform::kToggleContinuousSpellChecking, spellcheck || autocorrect);
  set_toggle_state(*view, platform::kToggleAutomaticSpellingCorrection, autocorrect);
  auto prefs = view->system_preferences();
  view->set_automatic_text_replacement(autocorrect && prefs.automatic_text_replacement);
  view->set_automatic_quote_substitution(autocorrect && prefs.automatic_quote_substitution);
  view->set_automatic_dash_substitution(autocorrect && prefs.automatic_dash_substitution);
}

}  // namespace drelva
