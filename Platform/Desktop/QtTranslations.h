#pragma once
// The toolkit's own words (the standard buttons, the file dialog, the text fields' context menus)
// in the application's language, Japanese, whatever the desktop's locale: every other text of the
// program is Japanese, and a person should not meet "Cancel" or "Paste" among them.

namespace Platform {

// Installs the toolkit's Japanese translations into the running application, once per application
// object. False when they are not installed on this machine (the words then stay English).
bool installToolkitTranslations();

}  // namespace Platform
