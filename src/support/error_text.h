// The system's text for an error number, for log lines. strerror_r keeps no
// shared buffer; it comes in two forms (returning the text, or an int with
// the text in the buffer) and the overloads below accept either.
#pragma once

#include <cstddef>
#include <cstring>

namespace kx {
namespace detail {

inline const char *pickErrorText(int result, const char *buffer) {
    return result == 0 ? buffer : "Unknown error";
}
inline const char *pickErrorText(const char *result, const char *) { return result; }

}  // namespace detail

template <size_t N>
const char *errorText(int err, char (&buffer)[N]) {
    buffer[0] = '\0';
    return detail::pickErrorText(strerror_r(err, buffer, N), buffer);
}

}  // namespace kx
