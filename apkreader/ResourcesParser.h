#pragma once
// Reader of an Android package's compiled resource table ("resources.arsc").
//
// The table is read into memory once; string pools, packages and type chunks are views
// into that copy, checked against its bounds when they are read and when an entry is
// looked up, so a damaged or hostile table yields what could be read and nothing is
// read outside it. Lookups and dumps print to the stream given at construction
// (standard output by default); a single print operation stops printing with
// "(output cut)" once its output and lookup work pass a fixed budget (kPrintBudget),
// whatever the table's size. What a lookup yields does not depend on that budget.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ResourcesParser {
 public:
  struct ResValue {
    std::uint16_t size = 0;
    std::uint8_t res0 = 0;
    std::uint8_t dataType = 0;
    std::uint32_t data = 0;
  };

  // The leading fields of a configuration, the ones its qualifier text shows.
  struct ResTableConfig {
    std::uint32_t size = 0;
    std::uint16_t mcc = 0;
    std::uint16_t mnc = 0;
    char language[2] = {};
    char country[2] = {};
    std::uint8_t orientation = 0;
    std::uint8_t touchscreen = 0;
    std::uint16_t density = 0;
    std::uint8_t keyboard = 0;
    std::uint8_t navigation = 0;
    std::uint8_t inputFlags = 0;
    std::uint8_t inputPad0 = 0;
    std::uint16_t screenWidth = 0;
    std::uint16_t screenHeight = 0;
    std::uint16_t sdkVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint8_t screenLayout = 0;
    std::uint8_t uiMode = 0;
    std::uint16_t smallestScreenWidthDp = 0;
    std::uint16_t screenWidthDp = 0;
    std::uint16_t screenHeightDp = 0;
  };

  struct ResStringPool {
    std::uint32_t stringCount = 0;
    std::uint32_t styleCount = 0;
    std::uint32_t flags = 0;
    std::span<const std::uint8_t> offsets;  // stringCount little-endian u32
    std::span<const std::uint8_t> strings;  // the string data the offsets point into
  };

  // One entry of a type chunk: a simple value or a bag (complex entry).
  struct Entry {
    std::uint32_t key = 0;  // index into the package's key strings
    bool complex = false;
    ResValue value;                      // simple entries
    std::uint32_t parent = 0;            // bags
    std::uint32_t count = 0;             // bags: number of maps
    std::span<const std::uint8_t> maps;  // bags: count maps of 12 bytes
  };

  // One type chunk (a type's entries in one configuration).
  struct ResTableType {
    std::uint8_t id = 0;
    std::uint8_t flags = 0;  // 0x01 sparse offsets, 0x02 16-bit offsets
    std::uint32_t entryCount = 0;
    ResTableConfig config;
    // No qualifier at all, also none beyond the fields `config` keeps.
    bool defaultConfig = false;
    std::span<const std::uint8_t> offsets;
    std::span<const std::uint8_t> entries;

    // The entry at `index`, or nothing when the chunk does not hold it (or it is damaged).
    std::optional<Entry> entryAt(std::uint32_t index) const;
    // Calls `visit` with every entry index the chunk holds, in increasing order, without
    // collecting them first (a hostile chunk may list millions).
    void forEachEntryIndex(const std::function<void(std::uint32_t)>& visit) const;
  };

  struct PackageResource {
    std::uint32_t id = 0;
    std::string name;  // UTF-8
    ResStringPool typeStrings;
    ResStringPool keyStrings;
    std::map<std::uint8_t, std::vector<ResTableType>> types;  // by type id, in file order
  };

  // A simple entry's value in one configuration.
  struct ConfiguredValue {
    const ResTableType* chunk = nullptr;  // the configuration's type chunk, owned by the table
    ResValue value;
  };

  // Work (bytes printed, configurations visited) one print operation may spend.
  static constexpr std::size_t kPrintBudget = 16u << 20;

  // Reads the file at `path`; a missing or unreadable file reads as an empty table.
  explicit ResourcesParser(const std::string& path, std::ostream& out = std::cout);
  // Reads a table held in memory.
  explicit ResourcesParser(std::vector<std::uint8_t> data, std::ostream& out = std::cout);
  ResourcesParser(const ResourcesParser&) = delete;
  ResourcesParser& operator=(const ResourcesParser&) = delete;

  // Text of pool string `index` as UTF-8; "???" when the index is out of range.
  static std::string getStringFromPool(const ResStringPool& pool, std::uint32_t index);

  // The type chunks of the id's type in the id's package (empty when not in the table).
  std::span<const ResTableType> getTypesForId(std::uint32_t id) const;
  // Key name of the id's entry in the first configuration that holds it; "???(0x%08x)"
  // when none does or the entry index is not below the first configuration's entry count.
  std::string getNameForId(std::uint32_t id) const;
  // The id's simple values, one per configuration that holds the entry, in file order;
  // nothing printed.
  std::vector<ConfiguredValue> valuesForId(std::uint32_t id) const;

  std::string stringOfValue(const ResValue& value) const;
  static std::string stringOfComplex(std::uint32_t complex, bool isFraction);
  std::string attributeName(std::uint32_t id) const;
  static std::string attributeFormatName(std::uint32_t format);
  static std::string configToString(const ResTableConfig& config);

  // Prints every configuration holding the id (decimal, or hexadecimal after "0x") and
  // sets outValue to the value text of the last one with a simple value (not of type
  // "id"); prints "can't find resource for <id>" when the id's type is not in the table.
  void getResourceForId(const std::string& idText, std::string& outValue);

  // Prints each package's name and the entries of its "string" type, per configuration.
  void printStringResources();

  const ResStringPool& globalStringPool() const { return globalStrings_; }
  const std::map<std::string, std::shared_ptr<PackageResource>>& packagesByName() const {
    return packagesByName_;
  }

 private:
  class OutputCut {};

  void parse();
  bool parsePackage(std::size_t& pos);
  std::string typeName(const PackageResource& package, std::uint8_t typeId) const;
  void printEntry(const PackageResource& package, const std::string& type, const Entry& entry,
                  std::uint32_t id, const std::string& indent);
  void write(const std::string& text);
  void charge(std::size_t work) const;
  // Runs a print operation; it stops with "(output cut)" when the budget is spent.
  void runBudgeted(const std::function<void()>& operation);

  std::vector<std::uint8_t> data_;
  std::ostream& out_;
  ResStringPool globalStrings_;
  std::map<std::uint32_t, std::shared_ptr<PackageResource>> packagesById_;
  std::map<std::string, std::shared_ptr<PackageResource>> packagesByName_;
  // Work left for the running print operation; unlimited outside one.
  mutable std::optional<std::size_t> budget_;
};
