#pragma once
// Reader of Android binary XML (the compiled AndroidManifest.xml of a package).
//
// The document becomes a boost property tree shaped like the one boost's own text XML
// reader builds: each element a child keyed by its name, attributes and namespace
// declarations under "<xmlattr>", text under "<xmltext>". Typed attribute values are
// rendered as text ("16dip", "0x1f", "true", "type1/2130903040", ...).
//
// Input comes from files picked by users, so every read is bounds-checked, element
// nesting is capped at kMaxElementDepth, and the tree and the reader's tables may not
// take more than kMaxTreeCost bytes of memory ("document too large"). Malformed input
// is reported by the exceptions below.

#include <cstddef>
#include <istream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

namespace jitana {

inline constexpr int kMaxElementDepth = 256;
// Memory a manifest's tree may take, whatever the manifest's size: far above any real
// manifest, low enough that reading one never takes more than a few hundred megabytes.
inline constexpr std::size_t kMaxTreeCost = 128u << 20;
// What one tree node costs beyond its texts (a boost ptree child with its own child
// container is about 304 bytes with libstdc++ on 64-bit systems).
inline constexpr std::size_t kTreeNodeCost = 320;

class axml_parser_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class axml_parser_not_an_axml_file : public axml_parser_error {
 public:
  axml_parser_not_an_axml_file() : axml_parser_error("not a binary XML file") {}
};

// Adds the document's elements under `tree`. Throws axml_parser_error (or one derived
// from it) for malformed documents and std::runtime_error("invalid offset") or
// std::runtime_error("invalid string") for reads outside the data; the tree may then
// hold part of the document.
void parse_binary_xml(std::istream& input, boost::property_tree::ptree& tree);

}  // namespace jitana
