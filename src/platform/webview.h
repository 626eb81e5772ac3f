#pragma once
// Stand-in for the system web view's text-checking surface: the toggle actions a menu item can
// validate and send, the three substitution setters, and the system spell checker's preferences.
// The headless shell keeps the settings in memory so they can be inspected.
#include <map>
#include <mutex>
#include <string>

namespace drelva::platform {

inline constexpr const char* kToggleContinuousSpellChecking = "toggleContinuousSpellChecking:";
inline constexpr const char* kToggleAutomaticSpellingCorrection = "toggleAutomaticSpellingCorrection:";

// System-wide text preferences (NSSpellChecker's).
struct SpellCheckerPreferences {
  bool automatic_text_replacement = true;
  bool automatic_quote_substitution = true;
  bool automatic_dash_substitution = true;
};

class WebView {
 public:
  // The toggle's current state as a validated menu item reports it (true = on).
  bool validate_toggle(const std::string& action) const;
  // Sends a toggle action: flips that setting.
  void perform_toggle(const std::string& action);
  void set_automatic_text_replacement(bool on);
  void set_automatic_quote_substitution(bool on);
  void set_automatic_dash_substitution(bool on);

  struct Settings {
    bool continuous_spell_checking = false;
    bool automatic_spelling_correction = false;
    bool automatic_text_replacement = false;
    bool automatic_quote_substitution = false;
    bool automatic_dash_substitution = false;
    int toggles_sent = 0;
  };
  Settings settings() const;
  void set_settings(const Settings& s);

  SpellCheckerPreferences system_preferences() const;
  void set_system_preferences(const SpellCheckerPreferences& p);

 private:
  mutable std::mutex mutex_;
  Settings s_;
  SpellCheckerPreferences prefs_;
};

}  // namespace drelva::platform
