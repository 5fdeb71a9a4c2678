// attr(attributes, key): one member of a row's attributes object, for SQL over
// logs. The attributes are a flat JSON object written by devplane itself, so a
// small scanner finds the member without parsing the whole document per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;

namespace devplane {

// A member's value as SQL sees it: NULL, an integer, a real, or text (strings,
// and objects and arrays as their JSON text). true and false are 1 and 0.
using AttrValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// The top-level member `key` of the JSON object `object`; NULL when the text is
// not an object, lacks the member, or the member is null.
AttrValue attr_value(std::string_view object, std::string_view key);

// Registers attr(attributes, key) on a connection.
bool register_attr_function(sqlite3* db);

}  // namespace devplane
