// The built-in agent skill document: Markdown with front matter, compiled in.
#pragma once

#include <string_view>

namespace quelt {

extern const std::string_view kSkillDocument;

}  // namespace quelt
