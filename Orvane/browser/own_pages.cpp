/*
 * OwnPages keeps one resolved archive path; each check resolves the URL's archive the same way and
 * compares the strings, so a linked or relative spelling of ui.pack still matches.
 */
#include "Orvane/browser/own_pages.h"

#include <stdlib.h>

#include <memory>
#include <optional>

#include "Orvane/browser/scheme_url.h"
#include "common/misctools/misctools.h"

namespace {

constexpr char kOwnPackName[] = "ui.pack";

// The path with links and "."/".." resolved when it exists, else as it is.
std::string Resolved(const std::string& path) {
  // Given null, realpath allocates its result; the unique_ptr frees it, and on failure the path is
  // kept as given.
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

OwnPages::OwnPages(const std::string& pack_path) : pack_(pack_path.empty() ? std::string() : Resolved(pack_path)) {}

OwnPages OwnPages::OfProgram() {
  const std::string folder = GetAppDirectory();
  // An unknown executable folder leaves pack_ empty, so IsOwnPage is false for every URL and
  // OriginUrl is empty.
  return OwnPages(folder.empty() ? std::string() : folder + kOwnPackName);
}

bool OwnPages::IsOwnPage(std::string_view url) const {
  if (pack_.empty() || !IsUrlOfScheme(url, "xpack")) return false;
  const std::optional<PackLocation> location = SplitPackPath(SchemeUrlPath(url));
  return location && Resolved(location->archive) == pack_;
}

std::string OwnPages::OriginUrl() const { return pack_.empty() ? std::string() : "xpack:///"; }
