/*
 * Keeps the text-checking settings and the spell checker preferences in memory. One mutex guards
 * both structs, and each method holds it for its whole body, so readers never see a half-written
 * value. Toggle actions flip a flag, while the substitution setters store the value they are
 * given, so repeating a setter changes nothing.
 */
#include "platform/webview.h"

namespace drelva::platform {

bool WebView::validate_toggle(const std::string& action) const {
  std::lock_guard lock(mutex_);
  if (action == kToggleContinuousSpellChecking) return s_.continuous_spell_checking;
  if (action == kToggleAutomaticSpellingCorrection) return s_.automatic_spelling_correction;
  return false;
}

void WebView::perform_toggle(const std::string& action) {
  std::lock_guard lock(mutex_);
  if (action == kToggleContinuousSpellChecking) s_.continuous_spell_checking = !s_.continuous_spell_checking;
  if (action == kToggleAutomaticSpellingCorrection)
    s_.automatic_spelling_correction = !s_.automatic_spelling_correction;
  // Counts each call, even one whose action matched neither name and so flipped nothing.
  ++s_.toggles_sent;
}

void WebView::set_automatic_text_replacement(bool on) {
  std::lock_guard lock(mutex_);
  s_.automatic_text_replacement = on;
}
void WebView::set_automatic_quote_substitution(bool on) {
  std::lock_guard lock(mutex_);
  s_.automatic_quote_substitution = on;
}
void WebView::set_automatic_dash_substitution(bool on) {
  std::lock_guard lock(mutex_);
  s_.automatic_dash_substitution = on;
}

WebView::Settings WebView::settings() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock and doesn't follow later changes.
  return s_;
}
void WebView::set_settings(const Settings& s) {
  std::lock_guard lock(mutex_);
  s_ = s;
}
SpellCheckerPreferences WebView::system_preferences() const {
  std::lock_guard lock(mutex_);
  return prefs_;
}
void WebView::set_system_preferences(const SpellCheckerPreferences& p) {
  std::lock_guard lock(mutex_);
  prefs_ = p;
}

}  // namespace drelva::platform
