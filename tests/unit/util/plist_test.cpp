/*
 * Checks the property list reader on files written by Python and on byte strings built by hand.
 * Bytes from a file or from memory become a document whose root leads through find and at to
 * nodes, and typed reads on a node return a value or a message saying what was found instead. A
 * failed step down gives an absent node, so a chain of lookups needs one check at its end. Further
 * tests cover damaged input, limits on nesting and expansion, and dates. Two tests need python3 on
 * the path.
 */
#include "util/plist.h"

#include <gtest/gtest.h>

#include "support/plist_bytes.h"
#include "support/test_support.h"

namespace qv::plist {
namespace {

// Python's plistlib writes the fixtures, so the reader is checked against an independent writer.
const char* kWriteBoth = R"(
import plistlib, sys, datetime
value = {
  "IsEncrypted": True,
  "ManifestKey": b"\x03\x00\x00\x00\x00\xffkey",
  "Name": "Zo\u00eb's iPhone",
  "Negative": -5,
  "Huge": 2**64 - 1,
  "Ratio": 0.25,
  "Date": datetime.datetime(2001, 1, 1, 0, 1, 40),
  "List": [1, "two", {"deep": False}],
}
with open(sys.argv[1] + "/x.plist", "wb") as f: plistlib.dump(value, f, fmt=plistlib.FMT_XML)
value["$objects"] = [plistlib.UID(7)]
with open(sys.argv[1] + "/b.plist", "wb") as f: plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)";

TEST(Plist, ReadsXmlAndBinaryAlike) {
  test::TempDir dir;
  // A failed script stops the test here, before the reads below could report missing files as
  // reader errors.
  ASSERT_EQ(test::run_process({"python3", "-c", kWriteBoth, dir.path().string()}).exit_code, 0);
  for (const char* name : {"x.plist", "b.plist"}) {
    SCOPED_TRACE(name);
    auto doc = read_file(dir / name);
    ASSERT_TRUE(doc.ok()) << doc.error();
    Node root = doc->root();
    EXPECT_EQ(root.kind(), Kind::Dict);
    EXPECT_EQ(root.find("IsEncrypted").boolean().value(), true);
    // The length 9 is given because of the four NULs: 03, four zero bytes, FF and "key".
    EXPECT_EQ(root.find("ManifestKey").data().value(), std::string("\x03\0\0\0\0\xffkey", 9));
    EXPECT_EQ(root.find("Name").string().value(), "Zo\u00eb's iPhone");
    EXPECT_EQ(root.find("Negative").int64().value(), -5);
    EXPECT_FALSE(root.find("Negative").uint64().ok());
    // 2^64 - 1 fits only the unsigned read, just as -5 above fits only the signed one. The 1 in
    // the list below is readable both ways, so the value's range decides, not a stored sign.
    EXPECT_EQ(root.find("Huge").uint64().value(), UINT64_MAX);
    EXPECT_FALSE(root.find("Huge").int64().ok());
    EXPECT_EQ(root.find("Ratio").real().value(), 0.25);
    // Seconds count from the start of 2001, so one minute and 40 seconds past midnight is 100.
    EXPECT_EQ(root.find("Date").date().value().seconds, 100);
    Node list = root.find("List");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.at(0).int64().value(), 1);
    EXPECT_EQ(list.at(0).uint64().value(), 1u);
    EXPECT_EQ(list.at(1).string().value(), "two");
    EXPECT_EQ(list.at(2).find("deep").boolean().value(), false);
    EXPECT_FALSE(list.at(3).present());
  }
  // Checked in the binary file alone: the script adds the UID list after writing the XML, since
  // plistlib can write UIDs only in the binary format.
  auto binary = read_file(dir / "b.plist");
  EXPECT_EQ(binary->root().find("$objects").at(0).uid().value(), 7u);
}

TEST(Plist, TypedReadsNameWhatTheyFound) {
  auto doc = parse("<plist><dict><key>n</key><integer>3</integer></dict></plist>");
  ASSERT_TRUE(doc.ok()) << doc.error();
  Node root = doc->root();
  EXPECT_EQ(root.find("n").string().error(), "expected a string, found an integer");
  EXPECT_EQ(root.find("n").data().error(), "expected a data value, found an integer");
  EXPECT_EQ(root.find("missing").boolean().error(), "value is missing");
  // An absent node answers find and at with another absent node, and the first typed read reports
  // it. Looking for a key in an integer, as below, also gives an absent node and not a failure.
  EXPECT_EQ(root.find("missing").find("deeper").at(2).uid().error(), "value is missing");
  EXPECT_FALSE(root.find("n").find("x").present());
  EXPECT_EQ(root.size(), 1u);
}

TEST(Plist, FailuresCarryAReadableText) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The truncated case is the eight-byte header and three more bytes, so it is recognised as
  // binary and then fails as damaged. Words with no known header are not a property list at all.
  const Case cases[] = {
      {"empty", "", "file is empty"},
      {"text", "just some words", "not a property list"},
      {"truncated-binary", std::string("bplist00\xd1\x01\x02", 11), "damaged binary property list"},
      {"broken-xml", "<?xml version=\"1.0\"?><plist><dict><key>a</key>", "malformed XML property list"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    auto r = read_file(dir / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_file(dir / "absent").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
  // The same emptiness is worded differently for bytes in memory than for a file.
  EXPECT_EQ(parse("").error(), "data is empty");
}

// libplist recurses per level and copies shared objects per reference: a deep file overflowed
// the stack and a small one could expand without end. Both are refused before libplist runs.
TEST(Plist, RefusesDeepNestingCyclesAndExpansionBeforeParsing) {
  // Builds an array that names one child twice: the second copy loses its marker byte, leaving
  // just its reference, and the first marker becomes A2, an array of two elements.
  auto two_refs = [](std::uint32_t child) {
    std::string out = test::array_of(child) + test::array_of(child).substr(1);
    out[0] = '\xA2';
    return out;
  };
  // Array i - 1 names object i twice, so the paths double at each step although the file holds
  // only 41 objects. The last object, 50, is an empty string that ends the chain.
  std::vector<std::string> doubling;  // 40 arrays, each holding the next one twice: 2^40 paths
  for (std::uint32_t i = 1; i <= 40; ++i) doubling.push_back(two_refs(i));
  doubling.push_back("\x50");
  // AF marks an array whose count follows as an integer; 12 introduces a four-byte one, and 00 01
  // 86 A0 is 100,000. Each reference then takes four bytes and names object 1.
  std::string wide = "\xAF\x12" + std::string("\x00\x01\x86\xA0", 4);  // 100,000 references
  for (int i = 0; i < 100000; ++i) wide += std::string("\0\0\0\x01", 4);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: parses
  };
  // The depth limit is pinned from both sides: 256 nested arrays parse and 257 do not. A cycle has
  // no end, so it is reported as too deep. Sharing alone is allowed: 100,000 references to one
  // integer parse, while the doubling chain fails on its expanded count.
  const Case cases[] = {
      {"binary 100,000 deep", test::deep_bplist(100000), "property list is nested too deeply"},
      {"binary 257 arrays", test::deep_bplist(258), "property list is nested too deeply"},
      {"binary 256 arrays", test::deep_bplist(257), nullptr},
      {"xml 100,000 deep", test::deep_xml_plist(100000), "property list is nested too deeply"},
      {"xml 200 deep", test::deep_xml_plist(200), nullptr},
      {"cycle", test::bplist_of({test::array_of(0)}), "property list is nested too deeply"},
      {"shared 2^40 times", test::bplist_of(doubling), "property list holds too many objects"},
      {"one object shared 100,000 times", test::bplist_of({wide, "\x10\x07"}), nullptr},
      {"reference past the objects", test::bplist_of({test::array_of(5)}),
       "damaged binary property list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(doc.ok()) << doc.error();
      EXPECT_EQ(doc->root().kind(), Kind::Array);
    } else {
      ASSERT_FALSE(doc.ok());
      EXPECT_EQ(doc.error(), c.error);
    }
  }
  EXPECT_EQ(parse(test::bplist_of({wide, "\x10\x07"}))->root().at(99999).int64().value(), 7);
}

// libplist 2.2's own date getter truncates to 32-bit seconds and drops the fraction's sign.
TEST(Plist, DatesKeepTheirSignFractionAndRange) {
  test::TempDir dir;
  const char* write = R"(
import plistlib, sys, datetime
dates = [datetime.datetime(1969, 12, 31, 23, 59, 59, 500000),
         datetime.datetime(2000, 12, 31, 23, 59, 59, 750000),
         datetime.datetime(2080, 1, 1), datetime.datetime(2001, 1, 1, 0, 0, 1, 250000)]
for fmt, name in ((plistlib.FMT_BINARY, "b"), (plistlib.FMT_XML, "x")):
  with open(sys.argv[1] + "/" + name, "wb") as f: plistlib.dump(dates, f, fmt=fmt)
)";
  ASSERT_EQ(test::run_process({"python3", "-c", write, dir.path().string()}).exit_code, 0);
  // XML dates hold whole seconds (plistlib writes them so, as Apple's writer does).
  const double binary[] = {-978307200.5, -0.25, 2492985600, 1.25};
  // Dropping the fraction from the written time moves dates before 2001 away from zero:
  // 23:59:59.75 is -0.25, but 23:59:59 is -1. The 2080 date, 2492985600, is past the 32-bit limit
  // of 2147483647. Halves and quarters are exact in a double, so plain equality works.
  const double xml[] = {-978307201, -1, 2492985600, 1};
  auto b = read_file(dir / "b");
  auto x = read_file(dir / "x");
  ASSERT_TRUE(b.ok() && x.ok());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b->root().at(i).date().value().seconds, binary[i]) << i;
    EXPECT_EQ(x->root().at(i).date().value().seconds, xml[i]) << i;
  }
}

}  // namespace
}  // namespace qv::plist
