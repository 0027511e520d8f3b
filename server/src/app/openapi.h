#pragma once
// The API document (docs/openapi.yaml) as JSON, built into the binary when the service is built.

#include <string_view>

namespace app {

// The whole document, one JSON value followed by a line feed.
std::string_view openapiDocument();

}  // namespace app
