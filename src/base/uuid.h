// UUIDs as the program makes and reads them. It always writes the 36-character lower-case form
// with hyphens; it reads every textual form peers are allowed to send.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantle {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version 4 from the OpenSSL generator. A generator that cannot deliver aborts the program:
  // an identifier drawn from weak randomness could collide with another installation's.
  static Uuid random();
  // Version 5: SHA-1 of the namespace followed by the name, so equal inputs give equal ids.
  static Uuid nameBased(const Uuid& ns, std::string_view name);

  // The object-identifier namespace of RFC 4122 (6ba7b812-9dad-11d1-80b4-00c04fd430c8).
  static const Uuid NamespaceOID;

  // 36 lower-case characters with hyphens: the canonical form.
  std::string str() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Reads 8-4-4-4-12 hexadecimal groups with hyphens (36 characters), the same in braces (38),
// the same behind "urn:uuid:" in either case (45), or 32 bare hexadecimal digits. Digits may be
// of either case; version and variant bits are not checked.
Outcome<Uuid> parseUuid(std::string_view text);

// True only for the exact text that str() writes: it parses and formats back byte for byte.
bool isCanonicalUuid(std::string_view text);

// Where components draw fresh identifiers; tests hand in one that yields known values.
using UuidSource = std::function<Uuid()>;

}  // namespace vantle
