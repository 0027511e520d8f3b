#pragma once
// Whole-file reading.

#include <string>

#include "base/error.h"

namespace base {

// Reads the whole file. Errors read like "open <path>: no such file or directory" or
// "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

// The system's text for an errno value, in lower case ("permission denied").
std::string errnoText(int err);

}  // namespace base
