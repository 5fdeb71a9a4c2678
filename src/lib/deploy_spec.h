// The deploy spec: the JSON document the platform receives instead of app.toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "expected.h"
#include "json_util.h"
#include "manifest.h"

namespace quelt {

// {"spec": {…}} compiled from the manifest. `image_override` (from --image, or the
// pushed artifact of a static site) replaces [deploy].image entirely, even when blank.
// Fails with code 2 when there is no usable image.
Expected<json, CliError> deploy_spec(const AppToml& manifest, const std::optional<std::string>& image_override);

// Seconds in a duration text: "30", "30s", "5m", "2h", signed ("-5m"), surrounded by
// white space at most. Nothing for anything else, including values that do not fit
// a signed 64-bit number of seconds (they are rejected, never wrapped or clamped).
std::optional<std::int64_t> parse_duration_secs(std::string_view text);

}  // namespace quelt
