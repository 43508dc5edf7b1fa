#pragma once
// Identity of an Android package picked by the user: package name, version code,
// version name, label and icon, read from an APK's binary manifest and resource table or
// from an XAPK's "manifest.json".
//
// The entries needed are extracted into a scratch folder "qovxml/<n>" in the temporary
// folder (n from the hash of the path), which stays after the call. The resource table's
// string dump and lookups are printed to standard output. Which of a resource's values
// is reported, and how references are followed: resource_choice.h.
//
// Threads: any; one inspection at a time per package path (they share the scratch folder).

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

inline constexpr std::int32_t kApkInfoDone = 0;
inline constexpr std::int32_t kApkInfoLabelNotResolved = 3;  // literal label, or a table that cannot be extracted
inline constexpr std::int32_t kApkInfoManifestFailed = 4;    // manifest unreadable, malformed or incomplete

// Outputs are only assigned, never cleared, and are valid UTF-8. Result: kApkInfoDone for
// an APK read through (and for every XAPK and other extension), or one of the codes above.
std::int32_t GetApkInfo(const std::string& path, std::string& package, std::string& versionCode,
                        std::string& versionName, std::string& label, std::string& iconPath);

// True when the node's "<xmlattr>" child has a child keyed `name`.
bool HasXmlAttribute(const boost::property_tree::ptree& node, const std::string& name);

// The value of the node's first attribute (in document order) whose key contains `name`.
bool FindXmlAttributeContaining(const boost::property_tree::ptree& node, const std::string& name,
                                std::string& value);
