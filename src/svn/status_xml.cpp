/*
 * Turns svn's XML status report into StatusEntry values while the text is still arriving. feed
 * passes each piece through State::parse to expat, which calls start and end back through the
 * user-data pointer; start opens an entry and fills it from attributes, end completes it and
 * appends it to the list. Elements are recognised by name and depth, and the two in-flags remember
 * between pieces which parent is open. finish comes last, since it closes the document and moves
 * the entries out.
 */
#include "svn/status_xml.h"

#include <expat.h>

#include <cstring>

#include "base/quote.h"
#include "base/text.h"
#include "svn/path_args.h"

namespace vantle::svn {

struct StatusParser::State {
  std::string root;
  XML_Parser parser = nullptr;
  int depth = 0;  // of the element being read; the document element is 1
  bool inTarget = false;
  bool inEntry = false;
  bool documentEnded = false;
  StatusEntry entry;
  bool treeConflicted = false;
  std::vector<StatusEntry> entries;
  Error error;

  void syntaxError(std::string_view what) {
    if (error) return;
    error = Error::New(
        fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser), what));
  }
  // Stopping makes the running XML_Parse return an error status; since `error` is set first, parse
  // keeps this failure and adds no syntax error of its own.
  void fail(Error e) {
    if (!error) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  // Expat passes names and values in turn with a null at the end, so the walk goes by twos. A null
  // result means the attribute is absent, and the caller leaves its field at the default.
  static const char* attribute(const XML_Char** attrs, const char* name) {
    for (; attrs[0] != nullptr; attrs += 2) {
      if (std::strcmp(attrs[0], name) == 0) return attrs[1];
    }
    return nullptr;
  }

  // A boolean attribute in the forms the report's readers accept: 1, t, T, TRUE, true, True and
  // their false counterparts.
  Outcome<bool> parseBool(std::string_view raw) {
    std::string_view v = trimSpace(raw);
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (v == t) return true;
    }
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (v == f) return false;
    }
    return vantle::fail(
        Error::New(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quote(v))));
  }

  void start(const char* name, const XML_Char** attrs) {
    ++depth;
    if (depth == 2 && std::strcmp(name, "target") == 0) {
      inTarget = true;
    } else if (depth == 3 && inTarget && std::strcmp(name, "entry") == 0) {
      inEntry = true;
      entry = StatusEntry{};
      treeConflicted = false;
      if (const char* path = attribute(attrs, "path")) entry.Path = path;
    } else if (depth == 4 && inEntry && std::strcmp(name, "wc-status") == 0) {
      if (const char* item = attribute(attrs, "item")) entry.Item = item;
      if (const char* props = attribute(attrs, "props")) entry.Props = props;
      if (const char* tree = attribute(attrs, "tree-conflicted")) {
        auto value = parseBool(tree);
        if (!value) return fail(value.error());
        treeConflicted = *value;
      }
    }
  }

  void end() {
    // `depth` still belongs to the closing element here, so it is lowered only after these checks.
    if (depth == 3 && inEntry) {
      inEntry = false;
      if (auto rel = relPath(root, entry.Path)) entry.Path = *rel;
      entry.Conflicted =
          treeConflicted || entry.Item == "conflicted" || entry.Props == "conflicted";
      entries.push_back(std::move(entry));
    } else if (depth == 2) {
      inTarget = false;
    } else if (depth == 1) {
      // Whatever follows the report's document element is not read.
      documentEnded = true;
      XML_StopParser(parser, XML_FALSE);
    }
    --depth;
  }

  void parse(std::string_view piece, bool final) {
    if (error || documentEnded) return;
    if (XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), final) ==
            XML_STATUS_ERROR &&
        !documentEnded && !error) {
      syntaxError(XML_ErrorString(XML_GetErrorCode(parser)));
    }
  }
};

StatusParser::StatusParser(std::string root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->parser = XML_ParserCreate("UTF-8");
  // Expat keeps this raw pointer. It stays valid because State sits on the heap and the destructor
  // frees the parser before state_ goes.
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(
      state_->parser,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        static_cast<State*>(data)->start(name, attrs);
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->end(); });
}

StatusParser::~StatusParser() { XML_ParserFree(state_->parser); }

void StatusParser::feed(std::string_view piece) {
  // Pieces can be larger than expat's int length; hand them over in slices.
  constexpr std::size_t kSlice = 1 << 30;
  while (!piece.empty()) {
    std::size_t n = std::min(piece.size(), kSlice);
    state_->parse(piece.substr(0, n), false);
    piece.remove_prefix(n);
  }
}

Outcome<std::vector<StatusEntry>> StatusParser::finish() {
  // An empty final piece tells expat that the input is over, so a report that is empty or breaks
  // off inside an element fails here with a syntax error.
  state_->parse({}, true);
  if (state_->error) return fail(state_->error);
  return std::move(state_->entries);
}

}  // namespace vantle::svn
