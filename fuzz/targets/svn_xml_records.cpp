// svn's XML info, list and log reports of the no-working-copy road, each read the way its
// consumer reads it, fed in two pieces split where the first byte says.
#include "fuzz_input.h"
#include "nwc/paths.h"
#include "nwc/xml_records.h"

namespace {

using vantle::Error;
using vantle::nwc::XmlRecord;

void read(std::string_view text, std::size_t cut, const std::string& element,
          const vantle::nwc::XmlRecords::Consumer& consumer) {
  vantle::nwc::XmlRecords reader(element, consumer);
  Error err = reader.feed(text.substr(0, cut));
  if (!err) err = reader.feed(text.substr(cut));
  if (!err) err = reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  if (size == 0) return 0;
  std::string_view text = fuzz::bytes(data + 1, size - 1);
  std::size_t cut = data[0] % (text.size() + 1);
  read(text, cut, "entry", [](const XmlRecord& e) -> Error {  // info
    auto rev = nwc::xmlInt(e.attr("revision"));
    if (!rev) return rev.error();
    (void)(e.child("url") == e.child("repository/root"));
    return {};
  });
  read(text, cut, "entry", [](const XmlRecord& e) -> Error {  // list
    auto size = nwc::xmlInt(e.child("size"));
    if (!size) return size.error();
    std::string_view name = e.child("name");
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!nwc::safeNWCRel(name) || nwc::hasSVNAdminElement(name)) return Error::New("unsafe");
    (void)nwc::encodedNWCRel(name);
    return {};
  });
  read(text, cut, "path", [](const XmlRecord& p) -> Error {  // log
    std::string_view path = p.text;
    if (path.starts_with('/')) path.remove_prefix(1);
    (void)(p.attr("action") == "D" && nwc::safeNWCRel(path));
    return {};
  });
  return 0;
}
