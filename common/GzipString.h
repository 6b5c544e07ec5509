#pragma once

#include <cstddef>
#include <string>

// A whole string packed into one gzip member in memory and back, in the
// framing of the gzip streams. Any thread.
namespace GzipString {

// False on failure, with packed untouched.
bool pack(const std::string& plain, std::string& packed);
// False unless packed is one whole member whose checks pass and whose
// content stays within limit bytes; plain is untouched then, and *why, when
// given, says what was wrong.
bool unpack(const std::string& packed, std::string& plain, std::string* why = nullptr,
            size_t limit = std::string::npos);

}  // namespace GzipString
