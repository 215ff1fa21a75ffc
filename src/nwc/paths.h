// Relative paths of the no-working-copy road: the one test every path passes before it is used
// below the source or the repository root, and their URL form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::nwc {

// Non-empty, not absolute, no carriage return, line feed or backslash, and every "/"-separated
// element non-empty and neither "." nor "..".
bool safeNWCRel(std::string_view rel);

// True when one "/"-separated element is ".svn": such a path would become working-copy
// administration on whichever side it is written, so neither side ever carries one.
bool hasSVNAdminElement(std::string_view rel);

// One path element in URL form: every byte except ASCII letters, digits and "-_.~$&+:=" becomes
// "%XX" (upper-case hexadecimal), so "@" cannot be read as a peg revision nor "/" as a separator.
std::string urlPathEscape(std::string_view element);

// A relative path escaped element by element and joined with "/" again.
std::string encodedNWCRel(std::string_view rel);

// The path part of a URL as svn prints it, "%XX" escapes decoded; empty when an escape is
// malformed or decodes to NUL.
std::optional<std::string> decodeURLPath(std::string_view encoded);

// The number of "/" in a relative path: its depth below the root.
int nwcDepth(std::string_view rel);

// Shallower paths first, then byte order: every parent comes before its children.
bool shallowerFirst(std::string_view a, std::string_view b);

}  // namespace vantle::nwc
