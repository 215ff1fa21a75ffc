/*
 * Decides by shell-style patterns which relative paths the built-in policy leaves out.
 * IsBuiltinIgnored normalises the path and tries the patterns through matchPattern, which handles
 * "**" and hands the rest to matchShell. That checks the syntax of the whole pattern before
 * matchFrom walks pattern and name together.
 */
#include "provisioning/ignore_policy.h"

#include <cstdint>
#include <string>

#include "base/utf8.h"

namespace vantle::provisioning {
namespace {

// The code point at the front of s and its length in bytes; a bad byte counts as one U+FFFD.
std::pair<char32_t, size_t> runeAt(std::string_view s) {
  Rune r = decodeRune(s);
  if (r.length == 0) return {0xfffd, 1};
  return {r.value, r.length};
}

// One character of a class, with its escape; false when the class is malformed there.
bool classChar(std::string_view& p, char32_t& out) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return false;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  auto [r, n] = runeAt(p);
  p.remove_prefix(n);
  out = r;
  return true;
}

// Parses the class that follows "[" and says whether r is in it; false in `ok` when malformed.
bool matchClass(std::string_view& p, char32_t r, bool& ok) {
  bool negated = !p.empty() && p[0] == '^';
  if (negated) p.remove_prefix(1);
  bool matched = false;
  for (int ranges = 0;; ranges++) {
    // A "]" ends the class only after at least one range; directly after "[" or "[^" it reaches
    // classChar, which refuses it, so "[]" is malformed.
    if (!p.empty() && p[0] == ']' && ranges > 0) {
      p.remove_prefix(1);
      break;
    }
    char32_t lo, hi;
    if (!classChar(p, lo)) return ok = false;
    hi = lo;
    if (!p.empty() && p[0] == '-') {
      p.remove_prefix(1);
      if (!classChar(p, hi)) return ok = false;
    }
    // No early exit on a match, because the rest of the class must still be consumed. For "[^a-c]"
    // and "b", matched becomes true and the negation turns the result to false.
    if (lo <= r && r <= hi) matched = true;
  }
  return matched != negated;
}

bool wellFormed(std::string_view p) {
  while (!p.empty()) {
    char c = p[0];
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      bool ok = true;
      // Called just to advance past the class and learn whether it parses; the character 0 and the
      // result do not matter.
      matchClass(p, 0, ok);
      if (!ok) return false;
    }
  }
  return true;
}

bool matchFrom(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    switch (p[0]) {
      case '*': {
        while (!p.empty() && p[0] == '*') p.remove_prefix(1);
        // Tries the rest of the pattern at each position, starting with an empty run. For "*.o"
        // and "a.o", ".o" fails at 0 and fits at 1. The run may reach the end of the name but not
        // cross a "/".
        for (size_t i = 0;; i++) {
          if (matchFrom(p, s.substr(i))) return true;
          if (i == s.size() || s[i] == '/') return false;
        }
      }
      case '?': {
        if (s.empty() || s[0] == '/') return false;
        s.remove_prefix(runeAt(s).second);
        p.remove_prefix(1);
        break;
      }
      case '[': {
        if (s.empty()) return false;
        auto [r, n] = runeAt(s);
        s.remove_prefix(n);
        p.remove_prefix(1);
        bool ok = true;
        if (!matchClass(p, r, ok) || !ok) return false;
        break;
      }
      case '\\':
        // The escaped character is then compared literally. wellFormed has already ensured that
        // one follows the backslash.
        p.remove_prefix(1);
        [[fallthrough]];
      default:
        if (s.empty() || s[0] != p[0]) return false;
        s.remove_prefix(1);
        p.remove_prefix(1);
    }
  }
  return s.empty();
}

}  // namespace

bool matchShell(std::string_view pattern, std::string_view name) {
  return wellFormed(pattern) && matchFrom(pattern, name);
}

bool matchPattern(std::string_view pattern, std::string_view path) {
  if (pattern == "**") return true;
  size_t split = pattern.find("**/");
  if (split == std::string_view::npos) {
    if (pattern.ends_with("**")) return path.starts_with(pattern.substr(0, pattern.size() - 2));
    return matchShell(pattern, path);
  }
  std::string_view prefix = pattern.substr(0, split);
  std::string_view suffix = pattern.substr(split + 3);
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  if (matchShell(suffix, rest)) return true;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/', slash + 1)) {
    if (matchShell(suffix, rest.substr(slash + 1))) return true;
  }
  return false;
}

bool IsBuiltinIgnored(std::string_view relPath) {
  std::string path(relPath);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view p = path;
  if (p.starts_with("./")) p.remove_prefix(2);
  for (std::string_view pattern : BuiltinIgnorePatterns) {
    if (matchPattern(pattern, p)) return true;
  }
  return false;
}

}  // namespace vantle::provisioning
