/*
 * Runs whole command lines through one flag set and compares everything a caller can observe: the
 * bound variables, the leftover arguments, the returned error and the text written to the output
 * stream. Every case builds its own Fixture, so no value set by one parse reaches the next.
 * Fixture::parse stores the leftover arguments beside the flag variables, which lets a single
 * equality check cover both. A successful parse must print nothing, bad input prints its message
 * followed by kListing, and a help request prints kListing alone.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/ok.h"

namespace vantle::cli {
namespace {

using namespace std::chrono_literals;

// The initial values repeat the defaults registered in Fixture, so a case names only the fields it
// expects to change. Keep the two in step.
struct Values {
  std::string config;
  std::string message = "Vantle sync";
  int64_t n = 0;
  bool nwc = false;
  bool v = false;
  bool x = true;
  Duration timeout = 30min;
  std::vector<std::string> rest;
  bool operator==(const Values&) const = default;
};

// A flag set shaped like a command's: strings with and without defaults, a duration, two names
// for one switch, one-letter switches and an integer whose kind word comes from its help text.
struct Fixture {
  // Declared before fs, so the stream and the variables are destroyed after the flag set that was
  // given references to them.
  std::ostringstream out;
  Values got;
  FlagSet fs{"checkout"};

  Fixture() {
    fs.setOutput(out);
    fs.stringVar(&got.config, "config", "", "absolute client config");
    fs.stringVar(&got.message, "message", "Vantle sync", "commit message when local files changed");
    fs.intVar(&got.n, "n", 0, "number of `tries`");
    fs.boolVar(&got.nwc, "nwc", false, "publish without a working copy");
    // Both names write to the same variable, so the later one on the command line wins: -nwc
    // -no-working-copy=false ends as false.
    fs.boolVar(&got.nwc, "no-working-copy", false, "publish without a working copy");
    fs.durationVar(&got.timeout, "timeout", 30min, "per-command SVN timeout");
    fs.boolVar(&got.v, "v", false, "verbose");
    fs.boolVar(&got.x, "x", true, "two\nlines");
  }

  // Copies the leftover arguments while args is still alive, and does so after a failed parse too.
  Error parse(std::vector<std::string> args) {
    Error err = fs.parse(args);
    got.rest.assign(fs.args().begin(), fs.args().end());
    return err;
  }
};

// Entries are sorted by name, not by order of registration: no-working-copy comes before nwc.
// Empty, zero and false defaults are left out, and the backquotes around tries are dropped. A
// one-letter switch keeps its help on its own line after a tab, and further help lines are
// indented.
constexpr std::string_view kListing =
    "Usage of checkout:\n"
    "  -config string\n"
    "    \tabsolute client config\n"
    "  -message string\n"
    "    \tcommit message when local files changed (default \"Vantle sync\")\n"
    "  -n tries\n"
    "    \tnumber of tries\n"
    "  -no-working-copy\n"
    "    \tpublish without a working copy\n"
    "  -nwc\n"
    "    \tpublish without a working copy\n"
    "  -timeout duration\n"
    "    \tper-command SVN timeout (default 30m0s)\n"
    "  -v\tverbose\n"
    "  -x\ttwo\n"
    "    \tlines (default true)\n";

TEST(FlagSet, ParsesFlagsUntilTheFirstPositional) {
  auto with = [](auto edit) {
    Values v;
    edit(v);
    return v;
  };
  struct Case {
    std::vector<std::string> args;
    Values want;
  } cases[] = {
      {{}, {}},
      {{"-config", "/etc/c", "--timeout=1h30m", "-message=a=b", "rest", "-v"}, with([](Values& v) {
         // Only the first equals sign splits name from value, so -message=a=b yields a=b. Parsing
         // stops at rest, which leaves -v as a plain argument.
         v.config = "/etc/c";
         v.timeout = 90min;
         v.message = "a=b";
         v.rest = {"rest", "-v"};
       })},
      {{"-config", "-v"}, with([](Values& v) { v.config = "-v"; })},
      {{"-message="}, with([](Values& v) { v.message = ""; })},
      {{"--nwc", "--", "-v"}, with([](Values& v) {
         // The double dash ends the flags and is itself dropped, unlike a single dash, which
         // counts as the first positional and stays in rest.
         v.nwc = true;
         v.rest = {"-v"};
       })},
      {{"-no-working-copy"}, with([](Values& v) { v.nwc = true; })},
      {{"-nwc", "-no-working-copy=false", "-x=F"}, with([](Values& v) { v.x = false; })},
      {{"-v", "-", "-nwc"}, with([](Values& v) {
         v.v = true;
         v.rest = {"-", "-nwc"};
       })},
      {{"-n", "0x1F"}, with([](Values& v) { v.n = 31; })},
      {{"-n=0o17"}, with([](Values& v) { v.n = 15; })},
      {{"-n=017"}, with([](Values& v) { v.n = 15; })},
      {{"-n=0b101"}, with([](Values& v) { v.n = 5; })},
      {{"-n=+1_000"}, with([](Values& v) { v.n = 1000; })},
      {{"-n=-9223372036854775808"}, with([](Values& v) { v.n = INT64_MIN; })},
  };
  // Integer prefixes pick the base: 017 and 0o17 both give 1*8+7 = 15, and 0b101 gives 5.
  for (const auto& c : cases) {
    Fixture f;
    std::string argv = ::testing::PrintToString(c.args);
    EXPECT_OK(f.parse(c.args)) << argv;
    EXPECT_TRUE(f.got == c.want) << argv;
    EXPECT_EQ(f.out.str(), "") << argv;
  }

  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    EXPECT_OK(f.parse({"-v=" + std::string(t)}));
    EXPECT_TRUE(f.got.v) << t;
  }
  for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    // The bare -v first turns the switch on, so a false result can only come from the second
    // argument and not from the default.
    EXPECT_OK(f.parse({"-v", "-v=" + std::string(t)}));
    EXPECT_FALSE(f.got.v) << t;
  }
}

TEST(FlagSet, ErrorsPrintOneLineThenTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-q"}, "flag provided but not defined: -q"},
      {{"--q=1"}, "flag provided but not defined: -q"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-timeout", "5x"}, R"(invalid value "5x" for flag -timeout: parse error)"},
      {{"-timeout=5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-nwc=maybe"}, R"(invalid boolean value "maybe" for -nwc: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n=-0x8000000000000001"},
       R"(invalid value "-0x8000000000000001" for flag -n: value out of range)"},
      {{"-n=08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-n=0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"-n=1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n=\t"}, R"(invalid value "\t" for flag -n: parse error)"},
  };
  // The two range cases sit one step outside int64_t at either end. 08 fails because a leading
  // zero means octal, which has no digit 8. For the tab case the raw string expects a backslash
  // and a t, so values are escaped when quoted.
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.parse(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(is(err, ErrHelp));
    EXPECT_EQ(f.out.str(), c.want + "\n" + std::string(kListing));
  }
}

TEST(FlagSet, HelpPrintsTheListingUnlessDefined) {
  for (std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    Fixture f;
    // The -v after the help flag must stay unset, which shows that parsing stops at the help
    // request.
    Error err = f.parse({arg, "-v"});
    EXPECT_TRUE(is(err, ErrHelp)) << arg;
    EXPECT_EQ(f.out.str(), kListing) << arg;
    EXPECT_FALSE(f.got.v);
  }

  Fixture f;
  bool help = false;
  // Once a flag named help is registered, it is an ordinary switch: no error and no listing.
  f.fs.boolVar(&help, "help", false, "");
  EXPECT_OK(f.parse({"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(f.out.str(), "");
}

}  // namespace
}  // namespace vantle::cli
