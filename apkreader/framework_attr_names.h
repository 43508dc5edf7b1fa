#pragma once
// Names of the Android framework's public attributes (android.R.attr) with resource ids
// 0x01010000 + index, for index 0 to kFrameworkAttrCount - 1.

#include <array>
#include <cstddef>

namespace jitana {

inline constexpr std::size_t kFrameworkAttrCount = 1329;

extern const std::array<const char*, kFrameworkAttrCount> kFrameworkAttrNames;

}  // namespace jitana
