#pragma once
#include "platform/webview.h"

namespace drelva {

// Brings the web view's spell checking, correction and substitutions to the user's settings.
// A null web view is left alone.
void apply_text_checking(platform::WebView* view, bool spellcheck, bool autocorrect);

}  // namespace drelva
