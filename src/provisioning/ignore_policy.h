// The built-in ignore policy: names that editors, office suites, build tools and operating
// systems leave beside real content, which never belong in a repository's first revisions.
#pragma once

#include <array>
#include <string_view>

namespace vantle::provisioning {

inline constexpr std::array<std::string_view, 24> BuiltinIgnorePatterns = {
    "**/~$*",         "**/.~lock.*#", "**/*.tmp", "**/*.bak", "**/.DS_Store", "**/Thumbs.db",
    "**/desktop.ini", "**/.vscode",   "**/.idea", "**/*.swp", "**/*.swo",     "**/node_modules",
    "**/__pycache__", "**/*.o",       "**/*.pyc", "**/.git",  "**/*.dwl",     "**/*.dwl2",
    "**/*.sv$",       "**/*.ac$",     "**/*.wbk", "**/*.asd", "**/*.xlk",     "**/*.laccdb",
};

// True when a built-in pattern matches the relative path. Backslashes count as "/" and one
// leading "./" is ignored. "**/" stands for any number of leading directories (none included),
// so "**/.git" matches ".git" at the top and at any depth.
bool IsBuiltinIgnored(std::string_view relPath);

// Shell-style matching of a whole path: "*" is any run of characters other than "/", "?" one
// such character, "[...]" a class ("^" negates, "a-z" ranges, "\" escapes). A malformed
// pattern matches nothing.
bool matchShell(std::string_view pattern, std::string_view name);

// One pattern that may hold "**" against a relative path with "/" separators.
bool matchPattern(std::string_view pattern, std::string_view path);

}  // namespace vantle::provisioning
