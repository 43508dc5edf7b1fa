#pragma once
// The updater's texts: the language file of the chosen language from the embedded
// resources, and the printf-style conversions some of its texts hold ("%s", "%3.0f%%",
// "%d"). A text is used as a format only after checking that it holds exactly one
// conversion of the kind the value needs (flags, width and precision allowed, "%%" as
// a plain percent sign); any other text formats to the empty text. Numbers are written in
// the C locale whatever the user's locale is. Any thread.

#include <string>

#include "toolkit/resources/resource_zip.h"

inline constexpr char kFallbackLanguage[] = "zh_CN";

// The updater's embedded theme and language files ("resources/upthemes/...",
// "resources/uplang/...").
ui::ResourceZip UpdaterResources();

// "resources/uplang/<language>/gdstrings.ini"; the "zh_CN" file when that language has none.
ui::LanguageFile LoadUpdaterLanguage(const ui::ResourceZip& resources, const std::string& language);

// The format's one "%s" conversion filled with value.
std::string FormatLanguageText(const std::string& format, const std::string& value);
// The format's one floating-point conversion (f, F, e, E, g, G) filled with value.
std::string FormatLanguageText(const std::string& format, double value);
// The format's one integer conversion (d, i) filled with value.
std::string FormatLanguageText(const std::string& format, int value);
