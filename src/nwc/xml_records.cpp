/*
 * Turns XML arriving in pieces into records, with expat callbacks working on one shared State.
 * Start, text and end events fill the current record, and the consumer gets it as soon as its
 * element closes, so one record is held at a time. The first error, from expat or the consumer, is
 * kept in State and ends the reading.
 */
#include "nwc/xml_records.h"

#include <expat.h>

#include <cstdint>
#include <vector>

#include "base/integer.h"
#include "base/quote.h"
#include "base/text.h"

namespace vantle::nwc {

std::string_view XmlRecord::attr(std::string_view name) const {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view XmlRecord::child(std::string_view path) const {
  auto it = children.find(path);
  return it == children.end() ? std::string_view() : std::string_view(it->second);
}

struct XmlRecords::State {
  std::string element;
  Consumer consumer;
  XML_Parser parser = nullptr;
  bool started = false;  // some element was seen
  bool inRecord = false;
  std::vector<std::string> path;  // elements open below the record's element
  XmlRecord record;
  Error error;

  // Called from within an expat callback. XML_FALSE makes the stop final; XML_Parse then fails,
  // and parse returns the error stored here.
  void stop(Error e) {
    if (!error) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  std::string pathKey() const {
    std::string key;
    for (const auto& p : path) {
      if (!key.empty()) key += '/';
      key += p;
    }
    return key;
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* s = static_cast<State*>(data);
    s->started = true;
    // Inside a record every element counts as a child, even one with the record's own name, so
    // records never nest.
    if (s->inRecord) {
      s->path.emplace_back(name);
      const std::string key = s->pathKey();
      XmlRecord::Element element{key, {}};
      for (; attrs[0] != nullptr; attrs += 2) {
        // Under a repeated path the last value wins here; the elements list keeps each one apart.
        s->record.children[key + "@" + attrs[0]] = attrs[1];
        element.attrs[attrs[0]] = attrs[1];
      }
      s->record.elements.push_back(std::move(element));
      return;
    }
    if (s->element != name) return;
    s->inRecord = true;
    s->record = XmlRecord{};
    for (; attrs[0] != nullptr; attrs += 2) s->record.attrs[attrs[0]] = attrs[1];
  }

  static void onText(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(data);
    if (!s->inRecord) return;
    std::string_view piece(text, static_cast<std::size_t>(len));
    if (s->path.empty()) {
      s->record.text += piece;
    } else {
      // expat may deliver one run of text in several calls, so pieces are appended; the texts of
      // repeated paths run together too.
      s->record.children[s->pathKey()] += piece;
    }
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* s = static_cast<State*>(data);
    if (!s->inRecord) return;
    if (!s->path.empty()) {
      s->path.pop_back();
      return;
    }
    s->inRecord = false;
    // The consumer must copy what it wants to keep, since the next matching start tag resets this
    // record.
    if (Error e = s->consumer(s->record)) s->stop(std::move(e));
  }

  Error parse(const char* data, int len, bool final) {
    if (error) return error;
    if (XML_Parse(parser, data, len, final ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return {};
    // The consumer's error goes first, as expat's own code would only say that parsing was
    // aborted.
    if (error) return error;
    XML_Error code = XML_GetErrorCode(parser);
    // Input that ends without any element is accepted; one cut off inside an element still fails.
    if (final && !started && code == XML_ERROR_NO_ELEMENTS) return {};
    error = Error::Format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser),
                          XML_ErrorString(code));
    return error;
  }
};

XmlRecords::XmlRecords(std::string element, Consumer consumer) : state_(std::make_unique<State>()) {
  state_->element = std::move(element);
  state_->consumer = std::move(consumer);
  // The encoding given here overrides one that the document declares.
  state_->parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(state_->parser, &State::onStart, &State::onEnd);
  XML_SetCharacterDataHandler(state_->parser, &State::onText);
}

XmlRecords::~XmlRecords() { XML_ParserFree(state_->parser); }

Error XmlRecords::feed(std::string_view piece) {
  return state_->parse(piece.data(), static_cast<int>(piece.size()), false);
}

Error XmlRecords::finish() { return state_->parse(nullptr, 0, true); }

Outcome<long long> xmlInt(std::string_view text) {
  std::string_view s = trimSpace(text);
  ParsedInteger v = parseInteger(s);
  // Blank text such as "  " gives 0, and " 42 " gives 42.
  if (v.fault == IntegerFault::Empty) return 0;
  if (!v) return fail(numberError("strconv.ParseInt", s, v.fault));
  return v.value;
}

}  // namespace vantle::nwc
