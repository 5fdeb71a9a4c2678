// The deploy spec: the JSON document the platform receives instead of app.toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "duration.h"  // parse_duration_secs reads the manifest's times
#include "error.h"
#include "expected.h"
#include "json_util.h"
#include "manifest.h"

namespace quelt {

// {"spec": {…}} compiled from the manifest. `image_override` (from --image, or the
// pushed artifact of a static site) replaces [deploy].image entirely, even when blank.
// Fails with code 2 when there is no usable image.
Expected<json, CliError> deploy_spec(const AppToml& manifest, const std::optional<std::string>& image_override);

}  // namespace quelt
