#pragma once

// Whole reads and writes at an offset of a file: a short count or an
// interruption is carried on, not taken for the end.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace testportal {

// False when the n bytes can't all be written.
bool writeAt(int fd, const char* data, size_t n, uint64_t offset);
// False when the n bytes can't all be read (the file ends first).
bool readAt(int fd, char* out, size_t n, uint64_t offset);

}  // namespace testportal
