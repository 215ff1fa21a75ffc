/*
 * Checks a streaming XML reader that hands each finished element of a chosen name to a callback as
 * one record. Input arrives through feed in pieces of any size, and finish must follow to detect a
 * document that was cut short. An error from the callback ends the reading.
 */
#include "nwc/xml_records.h"

#include <gtest/gtest.h>

#include "support/ok.h"

namespace vantle::nwc {
namespace {

TEST(NwcXmlRecords, RecordsSurviveAnySplitOfTheStream) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<info>\n"
      "<entry path=\".\" revision=\"7\" kind=\"dir\">\n<url>file:///r/a&amp;b</url>\n"
      "<repository>\n<root>file:///r</root>\n</repository>\n<commit revision=\"7\"/>\n</entry>\n"
      "</info>\n";
  // Steps of 1 and 5 cut through tags, attribute values and the "&amp;" entity; the last step
  // feeds the whole document at once as a reference.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, doc.size()}) {
    std::vector<XmlRecord> seen;
    XmlRecords reader("entry", [&](const XmlRecord& r) {
      seen.push_back(r);
      return Error();
    });
    for (std::size_t at = 0; at < doc.size(); at += step) {
      ASSERT_OK(reader.feed(std::string_view(doc).substr(at, step)));
    }
    ASSERT_OK(reader.finish());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].attr("revision"), "7");
    EXPECT_EQ(seen[0].child("url"), "file:///r/a&b");
    EXPECT_EQ(seen[0].child("repository/root"), "file:///r");
    // Children are found by their path from the record, so a nested element is not found by its
    // bare name and yields an empty string.
    EXPECT_EQ(seen[0].child("root"), "");
  }
}

TEST(NwcXmlRecords, RepeatedElementsAreKeptOneByOne) {
  std::vector<XmlRecord> seen;
  XmlRecords reader("target", [&](const XmlRecord& r) {
    seen.push_back(r);
    return Error();
  });
  ASSERT_OK(reader.feed(
      "<properties><target path=\"u/k\"><property name=\"svn:keywords\">Id</property>"
      "<property name=\"svn:eol-style\" encoding=\"base64\">bmF0aXZl</property></target>"
      "<target path=\"u/e\"/></properties>"));
  ASSERT_OK(reader.finish());
  ASSERT_EQ(seen.size(), 2u);
  // Both properties have the same path, so they are told apart by their position in the list and
  // by their own attributes.
  ASSERT_EQ(seen[0].elements.size(), 2u);
  EXPECT_EQ(seen[0].elements[0].path, "property");
  EXPECT_EQ(seen[0].elements[0].attrs.at("name"), "svn:keywords");
  EXPECT_EQ(seen[0].elements[1].attrs.at("name"), "svn:eol-style");
  EXPECT_EQ(seen[0].elements[1].attrs.at("encoding"), "base64");
  EXPECT_TRUE(seen[1].elements.empty());
}

TEST(NwcXmlRecords, FailuresStopTheReader) {
  XmlRecords empty("entry", [](const XmlRecord&) { return Error(); });
  EXPECT_OK(empty.finish());

  XmlRecords cut("entry", [](const XmlRecord&) { return Error(); });
  EXPECT_OK(cut.feed("<lists><list>"));
  // More input could still close the open elements, so feed accepts the fragment and only finish
  // can report it.
  EXPECT_EQ(cut.finish().message(), "XML syntax error on line 1: no element found");

  XmlRecords refusing("path", [](const XmlRecord& r) { return Error::Format("no {}", r.text); });
  EXPECT_EQ(refusing.feed("<log><path>/a</path><path>/b</path></log>").message(), "no /a");
  // The callback's first error sticks: "/b" is never reported, and finish returns the same error
  // again.
  EXPECT_EQ(refusing.finish().message(), "no /a");
}

TEST(NwcXmlRecords, Integers) {
  EXPECT_EQ(xmlInt(" 42\n").value(), 42);
  // Empty text counts as zero, so a child element that is absent from a record reads as 0 and not
  // as an error.
  EXPECT_EQ(xmlInt("").value(), 0);
  EXPECT_EQ(xmlInt("-1").value(), -1);
  EXPECT_EQ(xmlInt("4x").error().message(), "strconv.ParseInt: parsing \"4x\": invalid syntax");
}

}  // namespace
}  // namespace vantle::nwc
