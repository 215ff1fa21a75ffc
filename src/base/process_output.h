// Output of other programs is shown to people and written into messages, so it must be valid
// UTF-8 whatever the program printed.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vantle {

namespace processoutput {

// `bytes` unchanged when it is valid UTF-8; otherwise every maximal run of bytes that are not
// valid UTF-8 becomes one U+FFFD.
std::string Text(std::string_view bytes);

}  // namespace processoutput
}  // namespace vantle
