#pragma once

#include <QString>

// The language of the checker's own messages ([display] language): "tr"
// (the default) installs the Turkish translation embedded in the program,
// "en" removes it, so the English source texts show. The texts the window
// has always shown (placeholders, not-found and status texts) are Turkish
// in both. Returns false when the translation cannot be loaded.
bool installLanguage(const QString &language);
