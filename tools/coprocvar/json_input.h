// SPDX-License-Identifier: BSD-2-Clause-Patent
// JSON from outside (export files, --platform files, session lines), parsed so that nothing in it
// can end the process: malformed text, numbers out of every range (1e400) and nesting deeper than
// any document of the tool needs are all usage errors that name where they came from.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tool {

// Deeper nesting than this is refused before parsing; the tool's own documents need four levels.
constexpr size_t kDeepestJson = 32;

// The parsed document; a usage error "<What>: not valid JSON: ..." when it is not one.
nlohmann::json ParseJsonText(const std::string& Text, const std::string& What);

// The value as a whole number from 0 to Maximum, a string or a boolean; a usage error that names
// What otherwise.
uint64_t JsonUnsigned(const nlohmann::json& Value, uint64_t Maximum, const std::string& What);
std::string JsonText(const nlohmann::json& Value, const std::string& What);
bool JsonBoolean(const nlohmann::json& Value, const std::string& What);

}  // namespace tool
