// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace pylo {

// Writes every byte of bytes to fd, looping over short writes and retrying
// writes interrupted by a signal. True when all were written. False on an
// error, with errno as write(2) left it, or when write(2) takes no byte at
// all, with errno EIO: it never loops on a descriptor that accepts nothing.
bool WriteAll(int fd, std::string_view bytes);

// The same for size bytes at data.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
    return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
}

}  // namespace pylo
