#pragma once
// Which value of a resource package inspection reports, when the resource table holds
// it in several configurations, and how references to other resources are followed.
//
// - Texts (label, version name, version code): the default configuration's value (no
//   qualifiers) when the entry has one, else the last configuration's in file order.
// - A value that refers to another resource ("@string/real") is followed by the same
//   rule, at most kMaxReferenceSteps times and never round a cycle.
// - The icon: the highest-density bitmap file (png, webp, jpg) that a configuration
//   names, XML files (adaptive icons) passed over; else the last configuration's value,
//   references followed.
//
// Pure functions over a table read by ResourcesParser; nothing is printed. Any thread,
// one table per thread.

#include <cstdint>
#include <optional>
#include <string>

#include "apkreader/ResourcesParser.h"

namespace apkreader {

inline constexpr int kMaxReferenceSteps = 8;

// The value `id` comes to once references are followed; none when the table does not
// hold it, a reference leads nowhere, a cycle or the step limit is met.
std::optional<ResourcesParser::ResValue> ResolveValue(const ResourcesParser& table, std::uint32_t id);

// A resolved value as text: a string as it is, anything else as the part of its value
// text after the first blank ("(int) 5 or 0x00000005" gives "5 or 0x00000005").
std::optional<std::string> ValueText(const ResourcesParser& table, const ResourcesParser::ResValue& value);

// A resolved value as a version code: integers in decimal, strings as they are.
std::optional<std::string> VersionCodeText(const ResourcesParser& table, const ResourcesParser::ResValue& value);

// The icon's file path inside the package by the rule above; none when the table holds
// no value for `id` that names a file.
std::optional<std::string> ChooseIconPath(const ResourcesParser& table, std::uint32_t id);

// A version code text in decimal: "0x10" (how binary manifests render a hexadecimal
// integer) becomes "16"; any other text is kept.
std::string DecimalVersionCode(const std::string& text);

}  // namespace apkreader
