#include "util/plist.h"

#include <gtest/gtest.h>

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
  ASSERT_EQ(test::run_process({"python3", "-c", kWriteBoth, dir.path().string()}).exit_code, 0);
  for (const char* name : {"x.plist", "b.plist"}) {
    SCOPED_TRACE(name);
    auto doc = read_file(dir / name);
    ASSERT_TRUE(doc.ok()) << doc.error();
    Node root = doc->root();
    EXPECT_EQ(root.kind(), Kind::Dict);
    EXPECT_EQ(root.find("IsEncrypted").boolean().value(), true);
    EXPECT_EQ(root.find("ManifestKey").data().value(), std::string("\x03\0\0\0\0\xffkey", 9));
    EXPECT_EQ(root.find("Name").string().value(), "Zo\u00eb's iPhone");
    EXPECT_EQ(root.find("Negative").int64().value(), -5);
    EXPECT_FALSE(root.find("Negative").uint64().ok());
    EXPECT_EQ(root.find("Huge").uint64().value(), UINT64_MAX);
    EXPECT_FALSE(root.find("Huge").int64().ok());
    EXPECT_EQ(root.find("Ratio").real().value(), 0.25);
    EXPECT_EQ(root.find("Date").date().value().seconds, 100);
    Node list = root.find("List");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.at(0).int64().value(), 1);
    EXPECT_EQ(list.at(0).uint64().value(), 1u);
    EXPECT_EQ(list.at(1).string().value(), "two");
    EXPECT_EQ(list.at(2).find("deep").boolean().value(), false);
    EXPECT_FALSE(list.at(3).present());
  }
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
  EXPECT_EQ(parse("").error(), "data is empty");
}

}  // namespace
}  // namespace qv::plist
