/*
 * Treats path names purely as text. cleanPath splits at slashes, keeps a stack of elements that
 * ".." pops, and joins what is left; parentDir cuts off the end and leaves the tidying to
 * cleanPath. IsReservedDeviceName stands apart and judges a single name, not a path.
 */
#include "foundation/portable_path.h"

#include <array>
#include <vector>

namespace vantle::foundation {

bool IsReservedDeviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // "nul.tar.gz" is judged as "NUL"; without a dot, find gives npos and the whole name is taken.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : kReserved) {
    if (stem == reserved) return true;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be popped by the next one: "a/../../b" becomes "../b", while the
      // rooted "/a/../../b" becomes "/b".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so that "/a" leaves "/" and not an empty path, which would become
  // ".".
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

}  // namespace vantle::foundation
