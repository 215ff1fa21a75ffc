// Text forms that the program's messages share with the wider tool ecosystem: double-quoted
// string literals with escapes (as `%q` prints them) and octal permission modes with a leading 0.
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, \xNN for other control bytes and for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for code points that do not print.
std::string quote(std::string_view s);

// "0644" for 0644, "0" for 0: the alternate octal form.
std::string octalMode(unsigned mode);

}  // namespace vantle
