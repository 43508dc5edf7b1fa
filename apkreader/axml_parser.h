#pragma once
// Reader of Android binary XML (the compiled AndroidManifest.xml of a package).
//
// The document becomes a boost property tree shaped like the one boost's own text XML
// reader builds: each element a child keyed by its name, attributes and namespace
// declarations under "<xmlattr>", text under "<xmltext>". Typed attribute values are
// rendered as text ("16dip", "0x1f", "true", "type1/2130903040", ...).
//
// Input comes from files picked by users, so every read is bounds-checked, element
// nesting is capped at kMaxElementDepth, and a document may not grow into a tree much
// larger than itself. Malformed input is reported by the exceptions below.

#include <istream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

namespace jitana {

inline constexpr int kMaxElementDepth = 256;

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
