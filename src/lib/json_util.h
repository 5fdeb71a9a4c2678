// The program's JSON conventions: compact lines with sorted keys, pretty files,
// and reads by pointer that fall back instead of throwing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelt {

using json = nlohmann::json;

// One line, no spaces, keys in byte order, UTF-8 kept raw; invalid bytes become U+FFFD.
std::string dump_compact(const json& value);

// Two-space indentation, no trailing newline: the form of every file the program writes.
std::string dump_pretty(const json& value);

// The value at `pointer`, or nullptr when the pointer is malformed or the path is missing.
const json* find(const json& doc, std::string_view pointer);

// The string at `pointer`, or `fallback` when it is absent or not a string.
std::string read_string(const json& doc, std::string_view pointer, std::string_view fallback = "");

// An integer that fits a signed 64-bit value; anything else (float, larger unsigned,
// missing, other type) reads as `fallback`.
std::int64_t read_int(const json& doc, std::string_view pointer, std::int64_t fallback = 0);

// True when `pointer` names a string.
bool has_string(const json& doc, std::string_view pointer);

// Parses `text` as one JSON document; duplicate keys in an object are an error.
// Returns the parser's message in `error` on failure.
bool parse_strict(std::string_view text, json& out, std::string& error);

// A parser's message for people: without nlohmann's "[json.exception…]" tag, and
// without the "last read" excerpt, which quotes the input (and so could quote a
// token out of a truncated answer).
std::string parse_error_text(const json::exception& e);

}  // namespace quelt
