/*
 * Exercises the mapping between C++ structs and JSON text. Each record type describes its members
 * in a static table returned by jsonRecord; encodeJson follows that table to write and decodeJson
 * to read. The JsonRecord tests cover order, omission, null, unknown or missing members, and the
 * member paths in error texts. The JsonValue tests work a level lower, on parsing one value, the
 * text after it, the nesting limit and invalid UTF-8.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_record.h"

namespace vantle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The small record nested in Envelope. A name is written even when empty, a size only when
// nonzero, so Item{"b", 0} becomes {"name":"b"}.
struct Item {
  std::string name;
  std::int64_t size = 0;
  static const JsonRecord<Item>& jsonRecord() {
    // A function-local static is built on the first call and shared by later ones, so the table
    // does not depend on the initialization order of globals.
    static const JsonRecord<Item> record{
        member("name", &Item::name),
        member("size", &Item::size, JsonPresence::OmitEmpty),
    };
    return record;
  }
  friend bool operator==(const Item&, const Item&) = default;
};

// Gathers the kinds of value the mapping handles, so that one object can test them together. Only
// schema is Required; a text without it, or with null for it, is refused.
struct Envelope {
  std::string schema;
  std::int32_t count = 0;
  bool done = false;
  // Empty here means holding no value: a held 0 is still written, unlike a plain integer marked
  // OmitEmpty.
  std::optional<std::int64_t> keepLast;
  Item item;
  std::optional<Item> extra;
  std::vector<std::string> tags;
  // The map sorts its keys, so the output lists "m" before "z" whatever the insertion order.
  std::map<std::string, Item> byId;
  // Travels as one base64 string, not as an array of numbers.
  std::vector<std::uint8_t> blob;
  // Not marked OmitEmpty, so a default value is written as the epoch, 1970-01-01T00:00:00Z.
  SystemTime at;
  RawJson payload;
  static const JsonRecord<Envelope>& jsonRecord() {
    using enum JsonPresence;
    // The order of this list is the order of the encoded members; changing it changes the expected
    // texts below.
    static const JsonRecord<Envelope> record{
        member("schema", &Envelope::schema, Required),
        member("count", &Envelope::count),
        member("done", &Envelope::done, OmitEmpty),
        member("keep_last", &Envelope::keepLast, OmitEmpty),
        member("item", &Envelope::item),
        member("extra", &Envelope::extra, OmitEmpty),
        member("tags", &Envelope::tags, OmitEmpty),
        member("by_id", &Envelope::byId, OmitEmpty),
        member("blob", &Envelope::blob, OmitEmpty),
        member("at", &Envelope::at),
        member("payload", &Envelope::payload, OmitEmpty),
    };
    return record;
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A record whose members are flattened into the one that carries it.
struct Declaration {
  std::string slug;
  std::vector<std::string> recipients;
  static const JsonRecord<Declaration>& jsonRecord() {
    static const JsonRecord<Declaration> record{
        member("slug", &Declaration::slug),
        member("recipients", &Declaration::recipients, JsonPresence::OmitEmpty),
    };
    return record;
  }
};

struct Update {
  std::string channelId;
  Declaration declaration;
  static const JsonRecord<Update>& jsonRecord() {
    // embed takes no key: slug and recipients stand at the same level as channel_id, and a
    // "declaration" key counts as unknown.
    static const JsonRecord<Update> record{
        member("channel_id", &Update::channelId),
        embed(&Update::declaration),
    };
    return record;
  }
};

struct Profile {
  std::string schema;
  std::int64_t sshPort = 0;
  static const JsonRecord<Profile>& jsonRecord() {
    // AnyCase loosens reading only. "SSH_PORT" fills sshPort, but encoding writes the declared
    // "ssh_port".
    static const JsonRecord<Profile> record(
        {member("schema", &Profile::schema), member("ssh_port", &Profile::sshPort)},
        JsonKeys::AnyCase);
    return record;
  }
};

// Sets every member, so none of the top-level keys is omitted. The zero in keepLast and the zero
// size in extra show the two meanings of empty side by side.
Envelope fullEnvelope() {
  Envelope e;
  e.schema = "vantle.test/v1";
  e.count = -3;
  e.done = true;
  e.keepLast = 0;
  e.item = {"a", 7};
  e.extra = Item{"b", 0};
  e.tags = {"x", "y"};
  e.byId = {{"z", {"last", 1}}, {"m", {"first", 2}}};
  e.blob = {0xfb, 0xff};
  // Midnight of the day plus half a second; the encoder writes the fraction as .5, without
  // trailing zeros.
  e.at = SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) +
         std::chrono::milliseconds(500);
  // The key b stands before a on purpose: the payload must keep its own order instead of being
  // sorted.
  e.payload = RawJson(*parseJson(R"({"b":1,"a":[null]})"));
  return e;
}

TEST(JsonRecord, EncodesInDeclarationOrderAndOmitsEmptyMembers) {
  Envelope minimal;
  minimal.schema = "s";
  // count is 0 and still written because it lacks OmitEmpty, while done, also at its default,
  // disappears.
  EXPECT_EQ(encodeJson(minimal, JsonLayout::Compact),
            R"({"schema":"s","count":0,"item":{"name":""},"at":"1970-01-01T00:00:00Z"})");
  // The indented layout ends with a newline; the compact one does not.
  EXPECT_EQ(encodeJson(Item{"a", 7}, JsonLayout::Indented),
            "{\n  \"name\": \"a\",\n  \"size\": 7\n}\n");
  EXPECT_EQ(encodeJson(fullEnvelope(), JsonLayout::Compact),
            R"({"schema":"vantle.test/v1","count":-3,"done":true,"keep_last":0,)"
            R"("item":{"name":"a","size":7},"extra":{"name":"b"},"tags":["x","y"],)"
            R"("by_id":{"m":{"name":"first","size":2},"z":{"name":"last","size":1}},)"
            R"("blob":"+/8=","at":"2025-01-31T00:00:00.5Z","payload":{"b":1,"a":[null]}})");
}

TEST(JsonRecord, DecodesWhatItEncodes) {
  Envelope e = fullEnvelope();
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    Outcome<Envelope> back = decodeJson<Envelope>(encodeJson(e, layout));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == e);
  }
}

TEST(JsonRecord, TellsAbsentAndNullFromZero) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> keepLast;
    // Only the raw payload tells an absent member from a null one: absent leaves it empty, null is
    // kept as the text "null". For keepLast both give nullopt.
    bool payloadAbsent;
    std::string payloadText;
  } cases[] = {
      {R"({"schema":"s"})", std::nullopt, true, ""},
      {R"({"schema":"s","keep_last":null,"payload":null})", std::nullopt, false, "null"},
      {R"({"schema":"s","keep_last":0,"payload":{}})", 0, false, "{}"},
      {R"({"schema":"s","keep_last":5,"payload":" x "})", 5, false, R"(" x ")"},
  };
  for (const auto& c : cases) {
    Outcome<Envelope> e = decodeJson<Envelope>(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->keepLast, c.keepLast) << c.text;
    EXPECT_EQ(e->payload.empty(), c.payloadAbsent) << c.text;
    EXPECT_EQ(e->payload.text(), c.payloadText) << c.text;
  }
  // A null in place of the whole object yields the default record. Item has no Required member
  // that this could leave missing.
  Outcome<Item> zero = decodeJson<Item>("null");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, Item{});
}

TEST(JsonRecord, RefusesWithTheMemberNamed) {
  struct Case {
    // Paths in the errors join nested members and map keys with dots and count list elements from
    // zero, as in by_id.k.size and tags[1]. The count rows lie one step outside the 32-bit range,
    // whose edges are 2147483647 and -2147483648.
    std::string text, want;
  } cases[] = {
      {R"({"schema":"s","extra_key":1})", R"(unknown member "extra_key")"},
      {R"({"schema":"s","item":{"name":"a","sise":1}})", R"(unknown member "item.sise")"},
      {R"({"count":1})", R"(missing member "schema")"},
      {R"({"schema":null})", R"(missing member "schema")"},
      {R"({"schema":"s","count":"1"})", R"(member "count": expected an integer, found a string)"},
      {R"({"schema":"s","count":1.0})",
       R"(member "count": expected an integer, found a number with a fraction or exponent)"},
      {R"({"schema":"s","count":2147483648})", R"(member "count": 2147483648 is out of range)"},
      {R"({"schema":"s","count":-2147483649})", R"(member "count": -2147483649 is out of range)"},
      {R"({"schema":"s","done":1})", R"(member "done": expected a boolean, found an integer)"},
      {R"({"schema":"s","tags":["a",2]})",
       R"(member "tags[1]": expected a string, found an integer)"},
      {R"({"schema":"s","by_id":{"k":{"size":"1"}}})",
       R"(member "by_id.k.size": expected an integer, found a string)"},
      {R"({"schema":"s","item":[]})", R"(member "item": expected an object, found an array)"},
      {R"({"schema":"s","blob":"+/8"})", R"(member "blob": illegal base64 data at input byte 3)"},
      {R"({"schema":"s","at":"2025-01-31"})",
       R"(member "at": parsing time "2025-01-31": not in RFC 3339 form)"},
      {R"(["schema"])", "expected an object, found an array"},
      {R"({"schema":"s"} {"schema":"t"})", "multiple JSON values"},
  };
  for (const auto& c : cases) {
    Outcome<Envelope> e = decodeJson<Envelope>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.want) << c.text;
  }
}

TEST(JsonRecord, IgnoresUnknownMembersOnlyWhenAsked) {
  std::string text = R"({"schema":"s","later":{"deep":[1]},"item":{"name":"a","new":true}})";
  EXPECT_FALSE(decodeJson<Envelope>(text));
  // Ignore reaches nested records too: it skips "later" at the top and "new" inside item.
  Outcome<Envelope> e = decodeJson<Envelope>(text, UnknownMembers::Ignore);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->item.name, "a");
}

TEST(JsonRecord, MatchesCaseVariantsOnlyWhenDeclared) {
  Outcome<Profile> p = decodeJson<Profile>(R"({"Schema":"v1","SSH_PORT":22})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->schema, "v1");
  EXPECT_EQ(p->sshPort, 22);
  EXPECT_EQ(encodeJson(*p, JsonLayout::Compact), R"({"schema":"v1","ssh_port":22})");
  EXPECT_EQ(decodeJson<Profile>(R"({"schema_":"v1"})").error().message(),
            R"(unknown member "schema_")");
  // Item does not declare AnyCase, so a key differing only in case is unknown.
  EXPECT_EQ(decodeJson<Item>(R"({"Name":"a"})").error().message(), R"(unknown member "Name")");
}

TEST(JsonRecord, EmbeddedMembersStandBesideTheHolders) {
  Outcome<Update> u = decodeJson<Update>(R"({"channel_id":"c","slug":"s","recipients":["r"]})");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->declaration.slug, "s");
  EXPECT_EQ(u->declaration.recipients, std::vector<std::string>{"r"});
  // An emptied list is omitted from the holder's output just as it would be from the record's own.
  u->declaration.recipients.clear();
  EXPECT_EQ(encodeJson(*u, JsonLayout::Compact), R"({"channel_id":"c","slug":"s"})");
  EXPECT_EQ(decodeJson<Update>(R"({"declaration":{}})").error().message(),
            R"(unknown member "declaration")");
}

TEST(JsonValue, AcceptsOneValueAndWhiteSpaceOnly) {
  struct Case {
    // A second well-formed value gives the "multiple" error, but broken trailing text gives an
    // offset counted from the start of the input. For "{} x" that is 3; for "{} {" it is 4, where
    // the text ends.
    std::string text;
    bool ok;
    std::string want;  // start of the error text
  } cases[] = {
      {"{} \n\t\r", true, ""},
      {"  \"a\"", true, ""},
      {"[1,{\"a\":[]}]", true, ""},
      {"{}{}", false, "multiple JSON values"},
      {"1 2", false, "multiple JSON values"},
      {"{} x", false, "invalid JSON at offset 3: "},
      {"{} {", false, "invalid JSON at offset 4: "},
      {"", false, "invalid JSON at offset 0: "},
      {"{\"a\":}", false, "invalid JSON at offset 5: "},
      {"nul", false, "invalid JSON at offset 3: "},
      {"[1,2", false, "invalid JSON at offset 4: "},
      {std::string(kMaxJsonDepth + 1, '['), false, "invalid JSON: nesting deeper than 1000 levels"},
      // Found by fuzzing: the library throws these apart from its syntax errors.
      {"1e400", false, "invalid JSON: number out of range"},
      {"{\"a\":[-88888000000000000206086e8888]}", false, "invalid JSON: number out of range"},
  };
  for (const auto& c : cases) {
    Outcome<OrderedJson> v = parseJson(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) {
      EXPECT_THAT(v.error().message(), StartsWith(c.want)) << c.text;
    }
  }
  EXPECT_TRUE(is(parseJson("{}{}").error(), ErrMultipleJsonValues));
  // Exactly kMaxJsonDepth levels are accepted, one more is refused. The brackets are closed here
  // so that depth alone decides.
  std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJson(deepest));
}

TEST(JsonValue, PrefixLeavesTheRestUnexamined) {
  Outcome<JsonPrefix> p = parseJsonPrefix(" {\"a\":1}garbage");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->value["a"], 1);
  EXPECT_EQ(p->rest, "garbage");
  // The leading space counts: one byte for it and seven for {"a":1} make 8.
  EXPECT_EQ(p->restOffset, 8u);
  // Trailing text is judged only by this call, which uses restOffset to report a position in the
  // whole input.
  EXPECT_THAT(checkJsonTrailing(*p).message(), StartsWith("invalid JSON at offset 8: "));
}

TEST(JsonValue, ErrorsDoNotEchoTheInput) {
  // The three texts fail in or right after the word: an unterminated string, a bare word and an
  // invalid UTF-8 byte.
  for (std::string text : {R"({"key":"SECRET)", R"({"key":SECRET})", "{\"key\":\"SECRET\xff\"}"}) {
    Outcome<OrderedJson> v = parseJson(text);
    ASSERT_FALSE(v) << text;
    EXPECT_THAT(v.error().message(), Not(HasSubstr("SECRET")));
  }
}

TEST(JsonValue, WritesInvalidUtf8AsReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows; "\xffb" would be
  // read as a single escape. The expected bytes EF BF BD are U+FFFD in UTF-8.
  OrderedJson v = {{"name",
                    "a\xff"
                    "b"}};
  EXPECT_EQ(dumpJson(v, JsonLayout::Compact),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
}

}  // namespace
}  // namespace vantle
