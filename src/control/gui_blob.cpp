// The rules of the GUI blob, the one opaque document a graphical client keeps in its realm.
#include "base/utf8.h"
#include "base/uuid.h"
#include "control/records.h"

namespace vantle::control::guiblob {

Error Write::Validate() const {
  constexpr size_t kMaxData = 32768;
  constexpr size_t kMaxEncoded = 49152;
  if (Data.size() > kMaxData || !validUTF8(Data)) {
    return Error::New("invalid GUI blob size or encoding");
  }
  // Escaping can make the record grow well past its data (a quote becomes two bytes, a control
  // character six), and the whole record must still fit the channel.
  if (encodeJson(*this, JsonLayout::Compact).size() > kMaxEncoded) {
    return Error::New("GUI blob exceeds transport envelope");
  }
  if (!Expected.empty() && !parseUuid(Expected)) return Error::New("invalid GUI blob version");
  return {};
}

Error State::Validate() const {
  if (!parseUuid(RealmID)) return Error::New("invalid GUI blob realm");
  if (Version.empty() && !Data.empty()) return Error::New("unversioned GUI blob");
  return Write{.Expected = Version, .Data = Data}.Validate();
}

}  // namespace vantle::control::guiblob
