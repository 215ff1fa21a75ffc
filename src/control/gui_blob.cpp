// The rules of the GUI blob, the one opaque document a graphical client keeps in its realm.
#include "base/utf8.h"
#include "base/uuid.h"
#include "control/records.h"

namespace vantle::control::guiblob {

Error Write::Validate() const {
  constexpr size_t kMaxData = 32768;
  constexpr size_t kMaxEncoded = 49152;
  if (data.size() > kMaxData || !validUTF8(data)) {
    return Error::New("invalid GUI blob size or encoding");
  }
  // Escaping can make the record grow well past its data (a quote becomes two bytes, a control
  // character six), and the whole record must still fit the channel.
  if (encodeJson(*this, JsonLayout::Compact).size() > kMaxEncoded) {
    return Error::New("GUI blob exceeds transport envelope");
  }
  if (!expected.empty() && !parseUuid(expected)) return Error::New("invalid GUI blob version");
  return {};
}

Error State::Validate() const {
  if (!parseUuid(realmID)) return Error::New("invalid GUI blob realm");
  if (version.empty() && !data.empty()) return Error::New("unversioned GUI blob");
  return Write{.expected = version, .data = data}.Validate();
}

}  // namespace vantle::control::guiblob
