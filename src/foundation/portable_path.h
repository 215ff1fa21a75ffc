// Path names that mean the same on every platform a state directory may be copied to, and the
// lexical path arithmetic the stores use (no file-system access, no symbolic links resolved).
#pragma once

#include <string>
#include <string_view>

namespace vantle::foundation {

// Whether the part of `name` before its first "." is, in any letter case, one of the device
// names that some systems reserve in every directory: CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9.
bool IsReservedDeviceName(std::string_view name);

// The shortest equivalent path: repeated slashes and "." elements removed, ".." resolved against
// the element before it ("/.." stays "/"); an empty result is ".".
std::string cleanPath(std::string_view path);

// The path without its last element, cleaned: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string parentDir(std::string_view path);

}  // namespace vantle::foundation
