#pragma once
// YAML task files as JSON for the page. Only the first document is read; scalar types
// are inferred by the program's own rules (see yaml_to_json.cpp), not the YAML schema.

#include <string>

// json = the document as compact JSON text (keys in byte order). Result 0 on success;
// 1 on failure (malformed YAML, a key that is a sequence or map, aliases that cycle or
// expand beyond 4 million nodes or about 64 MiB of text, nesting deeper than 2048), with
// a line on standard error and json unchanged.
int YamlToJson(const char* yaml, std::string& json);
