/*
 * Loads the updater's language file from the embedded zip archive and fills language texts that
 * hold printf conversions. HasOneConversionOf checks a format before FormatChecked passes it to
 * snprintf under a temporary C locale. Each FormatLanguageText overload gives the conversion
 * letters that its argument's type needs, so a format that does not match comes out as the empty
 * text.
 */
#include "updater/language_text.h"

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <string_view>

// The embedded resource archive (built from resources/ by orvane_resource_zip).
extern "C" const unsigned char kUpdaterResources[];
// The byte count of the archive that kUpdaterResources starts.
extern "C" const size_t kUpdaterResources_size;

namespace {

// "resources/uplang/<language>/gdstrings.ini"
std::string LanguageEntry(const std::string& language) {
  return "resources/uplang/" + language + "/gdstrings.ini";
}

// True when format holds exactly one conversion and its letter is one of `letters`.
bool HasOneConversionOf(std::string_view format, std::string_view letters) {
  int conversions = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // "%%" is a literal percent sign and is not counted. A lone '%' at the end fails below,
    // because i has reached the end.
    if (++i < format.size() && format[i] == '%') continue;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    // Tracing "%3.0f%%": no flags, width 3, '.', precision 0, then 'f', which is in "fFeEgG", so
    // one conversion. The "%%" is then skipped, and the result is true.
    if (i < format.size() && format[i] == '.') {
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    }
    // Length modifiers and '*' widths are not accepted, so "%ld" and "%*d" make the check fail.
    if (i >= format.size() || letters.find(format[i]) == std::string_view::npos) return false;
    ++conversions;
  }
  // Zero conversions also fail, so a text without a conversion formats to the empty text.
  return conversions == 1;
}

// The C locale for the length of a formatting call on this thread.
class CLocaleScope {
 public:
  // uselocale returns the thread's previous locale. When newlocale failed, nothing is switched and
  // the destructor leaves the locale alone.
  CLocaleScope() : previous_(c_locale_ ? uselocale(c_locale_) : nullptr) {}
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  // Made once for the process and shared by every scope.
  static inline const locale_t c_locale_ = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t previous_;
};

template <typename Value>
std::string FormatChecked(const std::string& format, std::string_view letters, Value value) {
  if (!HasOneConversionOf(format, letters)) return {};
  const CLocaleScope c_locale;
  // The format was checked above to hold one conversion that takes this value's type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int size = std::snprintf(nullptr, 0, format.c_str(), value);
  if (size < 0) return {};
  // The extra byte leaves room for the zero byte that snprintf writes; it is removed again before
  // the text is returned.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format.c_str(), value);
#pragma GCC diagnostic pop
  text.pop_back();
  return text;
}

}  // namespace

ui::ResourceZip UpdaterResources() { return ui::ResourceZip(kUpdaterResources, kUpdaterResources_size); }

ui::LanguageFile LoadUpdaterLanguage(const ui::ResourceZip& resources, const std::string& language) {
  // When the fallback file is missing too, the language file is built from the empty text.
  if (auto text = resources.ReadEntry(LanguageEntry(language))) return ui::LanguageFile(*text);
  return ui::LanguageFile(resources.ReadEntry(LanguageEntry(kFallbackLanguage)).value_or(""));
}

std::string FormatLanguageText(const std::string& format, const std::string& value) {
  // "%s" needs a character pointer, so c_str() is passed and not the std::string itself.
  return FormatChecked(format, "s", value.c_str());
}

std::string FormatLanguageText(const std::string& format, double value) {
  return FormatChecked(format, "fFeEgG", value);
}

std::string FormatLanguageText(const std::string& format, int value) { return FormatChecked(format, "di", value); }
