// svn's XML reports read as they arrive. The reader hands over one record for each element of a
// chosen name, wherever it sits in the document; everything else is skipped. A record holds the
// element's attributes, its own text, and the text of the elements below it by their path
// ("repository/root"); an attribute of an element below it goes by the element's path, "@" and
// the attribute's name ("commit@revision"). Elements below it that repeat under one path
// (several "property" elements of one "target") are also kept one by one, in document order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantle::nwc {

struct XmlRecord {
  struct Element {
    std::string path;  // below the record's element, as in `children`
    std::map<std::string, std::string, std::less<>> attrs;
  };
  std::map<std::string, std::string, std::less<>> attrs;
  std::string text;
  std::map<std::string, std::string, std::less<>> children;
  std::vector<Element> elements;

  // The attribute or child text, empty when absent.
  std::string_view attr(std::string_view name) const;
  std::string_view child(std::string_view path) const;
};

class XmlRecords {
 public:
  using Consumer = std::function<Error(const XmlRecord&)>;
  XmlRecords(std::string element, Consumer consumer);
  ~XmlRecords();
  XmlRecords(const XmlRecords&) = delete;
  XmlRecords& operator=(const XmlRecords&) = delete;

  // The document's next piece. A syntax error or the consumer's error stops the reader; that
  // error is returned now and by every later call.
  Error feed(std::string_view piece);
  // Ends the document. Output that never started a document is an empty report, not an error.
  Error finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A decimal number as svn's reports write it: surrounding white space allowed, empty means 0.
Outcome<long long> xmlInt(std::string_view text);

}  // namespace vantle::nwc
