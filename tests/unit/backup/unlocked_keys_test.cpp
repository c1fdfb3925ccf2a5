// UnlockedKeys on hand-made inputs (classed keys, Manifest.db, file records in XML form), and
// derive_keys on backups made by the fixture generator.
#include "backup/unlocked_keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdlib>

#include <string>

#include "support/test_support.h"
#include "support/key_wrap.h"
#include "util/encoding.h"
#include "util/plist.h"

namespace {

using qv::backup::UnlockedKeys;
using namespace std::string_literals;

qvl::Key256 filled(std::uint8_t v) {
  qvl::Key256 key;
  key.fill(v);
  return key;
}

std::string bytes_of(const qvl::Key256& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

using qv::test::openssl_wrap;

// Builds a wrapped key as a backup stores it: the protection class in four little-endian bytes,
// then the key wrapped under kek. Class 3 begins 03 00 00 00, and a 32-byte key grows to 40 bytes
// by wrapping, 44 in all. Class and kek are separate so that a test can make them disagree.
std::string classed(std::uint32_t c, const qvl::Key256& kek, std::string_view key) {
  std::string out = {static_cast<char>(c), static_cast<char>(c >> 8), static_cast<char>(c >> 16),
                     static_cast<char>(c >> 24)};
  return out + openssl_wrap(kek, key);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return qv::util::hex_encode(std::string_view(reinterpret_cast<char*>(digest), 32));
}

// Just classes 1 and 3 are unlocked, each with its own key. The tests use 4, 7 and 9 as classes
// without a key.
const UnlockedKeys kKeys{{{1, filled(0x11)}, {3, filled(0x33)}}};
const qvl::Key256 kFileKey = filled(0xF0);

TEST(UnlockedKeys, UnwrapClassedKey) {
  auto key = kKeys.unwrap_classed_key(classed(3, filled(0x33), bytes_of(kFileKey)));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, kFileKey);
  // The cases stop at successive steps: three bytes can't hold a class number, class 7 has no key,
  // a key wrapped under another class's key fails the integrity check of the wrapping and is
  // reported as a wrong password, a 16-byte key unwraps correctly but has the wrong length, and 12
  // bytes are no possible wrapped length because it must be a multiple of 8.
  const std::pair<std::string, const char*> failures[] = {
      {"\x03\x00\x00"s, "wrapped key: too short"},
      {classed(7, filled(0x33), bytes_of(kFileKey)), "no unlocked key for protection class 7"},
      {classed(1, filled(0x33), bytes_of(kFileKey)), "Wrong backup password."},
      {classed(1, filled(0x11), std::string(16, 'k')), "wrapped key: unwrapped key isn't 32 bytes"},
      {"\x01\x00\x00\x00"s + std::string(12, 'x'), "key unwrap: bad wrapped-key length"},
  };
  for (const auto& [input, error] : failures) {
    auto r = kKeys.unwrap_classed_key(input);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(UnlockedKeys, DecryptManifestDb) {
  std::string manifest_key = classed(3, filled(0x33), bytes_of(kFileKey));
  // 16 bytes of SQLite header and 40 of filler make 56, so the encrypted form is 64 bytes long and
  // the result carries 8 zero bytes of padding at its end.
  std::string plain = "SQLite format 3\0"s + std::string(40, 'p');
  auto good = kKeys.decrypt_manifest_db(manifest_key, qvl::aes256_cbc_encrypt_padded(kFileKey, plain));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, plain + std::string(8, '\0'));  // the full decrypted length is kept
  // Empty data decrypts to nothing and fails the header check. "SQLite format 3!" differs from the
  // real header just in its 16th byte, which must be zero. 17 bytes are refused before decryption
  // because they are not whole blocks.
  const std::pair<std::string, const char*> failures[] = {
      {"", "Decrypted Manifest.db is not a SQLite database. Wrong password?"},
      {qvl::aes256_cbc_encrypt_padded(kFileKey, "SQLite format 3!"),
       "Decrypted Manifest.db is not a SQLite database. Wrong password?"},
      {std::string(17, 'c'), "decrypt: ciphertext not block-aligned"},
  };
  for (const auto& [data, error] : failures) {
    auto r = kKeys.decrypt_manifest_db(manifest_key, data);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error(), error);
  }
  // The data is empty, which alone would give the SQLite message above. The class error shows that
  // the key is unwrapped first.
  auto unknown_class = kKeys.decrypt_manifest_db("\x09\0\0\0"s + std::string(40, 'w'), "");
  EXPECT_EQ(unknown_class.error(), "no unlocked key for protection class 9");
}

// NSKeyedArchiver-shaped records in binary form, as the device writes them (libplist 2.2 reads
// a UID of an XML plist back as a plain dictionary).
using Node = plist_t;

// Takes over root and frees it, so the node must not be used afterwards. The bytes are copied out
// before the buffer allocated by libplist is freed.
std::string to_binary(Node root) {
  char* bytes = nullptr;
  std::uint32_t size = 0;
  plist_to_bin(root, &bytes, &size);
  std::string out(bytes, size);
  free(bytes);
  plist_free(root);
  return out;
}

// Puts "$null" at index 0, so the first object passed in has UID 1 and the second UID 2. The nodes
// become part of the tree and are freed with it, so a node can be passed once only.
std::string record(std::vector<Node> objects) {
  Node root = plist_new_dict();
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  Node array = plist_new_array();
  plist_array_append_item(array, plist_new_string("$null"));
  for (Node o : objects) plist_array_append_item(array, o);
  plist_dict_set_item(root, "$objects", array);
  return to_binary(root);
}

// Takes ready-made nodes so that a test can give Size or EncryptionKey a wrong type. The overload
// below covers well-formed records.
Node file_object(Node size, Node key_reference) {
  Node o = plist_new_dict();
  plist_dict_set_item(o, "Size", size);
  plist_dict_set_item(o, "EncryptionKey", key_reference);
  // Fixed at 3 although DecryptFile wraps its key under class 1. Those records still decrypt, so
  // the class comes from the front of the wrapped key and not from this entry.
  plist_dict_set_item(o, "ProtectionClass", plist_new_uint(3));
  return o;
}

// At least one argument must not be a literal 0, since two of them would fit the pointer overload
// equally well.
Node file_object(std::uint64_t size, std::uint64_t key_uid) {
  return file_object(plist_new_uint(size), plist_new_uid(key_uid));
}

Node key_object(const std::string& classed_key) {
  Node o = plist_new_dict();
  plist_dict_set_item(o, "NS.data", plist_new_data(classed_key.data(), classed_key.size()));
  return o;
}

// An object with a Size but no EncryptionKey, which the search for the file object has to pass
// over.
Node size_only() {
  Node o = plist_new_dict();
  plist_dict_set_item(o, "Size", plist_new_uint(1));
  return o;
}

std::string dict_with(const char* key, Node value) {
  Node root = plist_new_dict();
  plist_dict_set_item(root, key, value);
  return to_binary(root);
}

TEST(UnlockedKeys, DecryptFile) {
  std::string wrapped = classed(1, filled(0x11), bytes_of(kFileKey));
  std::string plain = "hello, stored file";
  // The 18 characters are padded to 32 bytes, so 14 zero bytes follow the text.
  std::string cipher = qvl::aes256_cbc_encrypt_padded(kFileKey, plain);
  struct Case {
    const char* what;
    std::string record;
    std::string result;
    std::string error;
  };
  // An empty error text means that the call must succeed. A Size of 99 is limited to the 32
  // decrypted bytes, and a Size that is no integer gives an empty result, as 0 does. Reference 0
  // leads to "$null" and 9 past the end of the array, and neither has NS.data. In the case with
  // two file objects the second has a good reference, but the failure of the first is final.
  const Case cases[] = {
      {"size cuts the padding", record({file_object(18, 2), key_object(wrapped)}), plain, ""},
      {"size above the plaintext", record({file_object(99, 2), key_object(wrapped)}),
       plain + std::string(14, '\0'), ""},
      {"size 0", record({file_object(0, 2), key_object(wrapped)}), "", ""},
      {"size not an integer",
       record({file_object(plist_new_string("18"), plist_new_uid(2)), key_object(wrapped)}), "", ""},
      {"key object later in the array",
       record({plist_new_string("x"), file_object(5, 3), key_object(wrapped)}), plain.substr(0, 5), ""},
      {"not a plist", "\x00\x01 nothing"s, "", "file blob: not a plist: "},
      {"no $objects", dict_with("x", plist_new_bool(1)), "", "file blob: no $objects"},
      {"$objects not an array", dict_with("$objects", plist_new_dict()), "", "file blob: no $objects"},
      {"no Size + EncryptionKey object", record({size_only(), key_object(wrapped)}), "",
       "file blob: no object with Size + EncryptionKey"},
      {"reference out of range", record({file_object(1, 9), key_object(wrapped)}), "",
       "file blob: EncryptionKey has no NS.data"},
      {"reference to an object without NS.data", record({file_object(1, 0), key_object(wrapped)}),
       "", "file blob: EncryptionKey has no NS.data"},
      {"only the first matching object is tried",
       record({file_object(1, 0), file_object(1, 3), key_object(wrapped)}), "",
       "file blob: EncryptionKey has no NS.data"},
      {"EncryptionKey not a reference",
       record({file_object(plist_new_uint(1), plist_new_uint(2)), key_object(wrapped)}), "",
       "file blob: EncryptionKey has no NS.data"},
      {"class not unlocked",
       record({file_object(1, 2), key_object(classed(4, filled(0x11), bytes_of(kFileKey)))}), "",
       "no unlocked key for protection class 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = kKeys.decrypt_file(c.record, cipher);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.ok());
      // Compares only the beginning, since the text for a broken plist goes on after the colon.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
  }
  // The record is the good one from the first case, and 31 bytes are not whole blocks.
  auto misaligned = kKeys.decrypt_file(cases[0].record, cipher.substr(1));
  EXPECT_EQ(misaligned.error(), "decrypt: ciphertext not block-aligned");
}

TEST(UnlockedKeys, SummaryKeyIsHmacOverClassesInOrder) {
  // The message holds each class as four big-endian bytes followed by its key, in ascending order,
  // 72 bytes for two classes. The byte order is the reverse of that in front of a wrapped key.
  std::string message = "\0\0\0\x01"s + bytes_of(filled(0x11)) + "\0\0\0\x03"s + bytes_of(filled(0x33));
  unsigned char expected[32];
  unsigned int size = 0;
  // The label is the HMAC key, and its length of 28 is written out, so a label of another length
  // would change the expected value and be noticed.
  HMAC(EVP_sha256(), qv::backup::kSummaryKeyLabel.data(), 28,
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected, &size);
  qvl::Key256 key = kKeys.derive_summary_key();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), expected));
  UnlockedKeys changed = kKeys;
  // Flips one bit in the last class's key, which shows that the key of class 3 enters the result
  // as well.
  changed.class_keys[3][0] ^= 1;
  EXPECT_NE(changed.derive_summary_key(), key);
}

// The `file` record of one Files row of a plaintext Manifest.db.
std::string file_record(const std::filesystem::path& db, const std::string& file_id) {
  sqlite3* con = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &con, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(con, "SELECT file FROM Files WHERE fileID = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, file_id.c_str(), -1, SQLITE_TRANSIENT);
  std::string out;
  // The blob belongs to the statement, so it is copied before sqlite3_finalize. If there is no
  // such row, the result stays empty and the caller has to check for that.
  if (sqlite3_step(st) == SQLITE_ROW)
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(con);
  return out;
}

struct Generated {
  qv::test::TempDir tmp;
  nlohmann::json expect;
  // The backup gets a subfolder, so expect.json can lie beside it and not inside.
  std::filesystem::path dir() const { return tmp / "backup"; }
};

// Runs the generator; returns its --debug output when asked for.
std::string generate(Generated& g, const std::string& scenario, std::vector<std::string> extra = {}) {
  // The password is passed for plain scenarios too. Tests that unlock the result rely on it being
  // "pw".
  std::vector<std::string> args = {"--scenario", scenario, "--password", "pw", "--out",
                                   g.dir().string(), "--expect", (g.tmp / "expect.json").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = qv::test::run_fixture(args);
  g.expect = nlohmann::json::parse(qv::test::read_file(g.tmp / "expect.json"));
  return run.err;
}

TEST(DeriveKeys, UnlocksTheGeneratorsEncryptedBackups) {
  for (const char* scenario : {"encrypted", "encrypted-single-stage"}) {
    SCOPED_TRACE(scenario);
    Generated g;
    std::string debug = generate(g, scenario, {"--debug"});
    auto keys = qv::backup::derive_keys(g.dir(), "pw");
    ASSERT_TRUE(keys.ok()) << keys.error();
    std::vector<std::uint32_t> classes;
    for (const auto& [c, key] : keys->class_keys) {
      classes.push_back(c);
      // The newline at the end makes the search match the whole key, not just the first part of a
      // longer one.
      std::string line = "class " + std::to_string(c) + " key: " +
                         qv::util::hex_encode(bytes_of(key)) + "\n";
      EXPECT_NE(debug.find(line), std::string::npos) << line;
    }
    // The lists must agree in order as well as content, so a missing, an extra or a misplaced
    // class fails here.
    EXPECT_EQ(classes, g.expect["keybag"]["classes"].get<std::vector<std::uint32_t>>());
  }
}

TEST(DeriveKeys, ManifestDbAndStoredFileDecryptToThePlaintext) {
  Generated g;
  generate(g, "encrypted");
  auto keys = qv::backup::derive_keys(g.dir(), "pw");
  ASSERT_TRUE(keys.ok()) << keys.error();
  qv::test::TempDir work;
  auto doc = qv::plist::read_file(g.dir() / "Manifest.plist");
  ASSERT_TRUE(doc.ok());
  // The wrapped key that decrypts Manifest.db is itself stored unencrypted in Manifest.plist.
  auto manifest_key = doc->root().find("ManifestKey").data();
  ASSERT_TRUE(manifest_key.ok());
  auto db = keys->decrypt_manifest_db(*manifest_key, qv::test::read_file(g.dir() / "Manifest.db"));
  ASSERT_TRUE(db.ok()) << db.error();
  // The generator pads with PKCS#7, so the last byte says how many bytes to drop before comparing
  // hashes.
  std::string unpadded = db->substr(0, db->size() - static_cast<unsigned char>(db->back()));
  EXPECT_EQ(sha256_hex(unpadded), g.expect["manifest_db_plain_sha256"].get<std::string>());

  // Written with its padding still on, since SQLite takes the database size from the header and
  // can read the rows regardless.
  qv::test::write_file(work / "Manifest.db", *db);
  const auto& sms = g.expect["files"]["sms_db"];
  std::string record = file_record(work / "Manifest.db", sms["fileID"].get<std::string>());
  ASSERT_FALSE(record.empty());
  std::string stored = qv::test::read_file(g.dir() / sms["stored_path"].get<std::string>());
  auto plain = keys->decrypt_file(record, stored);
  ASSERT_TRUE(plain.ok()) << plain.error();
  // decrypt_file has already cut the result to the Size in the record, so no padding needs to be
  // removed before hashing.
  EXPECT_EQ(plain->size(), sms["size"].get<std::size_t>());
  EXPECT_EQ(sha256_hex(*plain), sms["sha256"].get<std::string>());
}

TEST(DeriveKeys, Failures) {
  Generated encrypted;
  generate(encrypted, "encrypted");
  auto wrong = qv::backup::derive_keys(encrypted.dir(), encrypted.expect["wrong_password"].get<std::string>());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Wrong backup password.");

  Generated truncated;
  generate(truncated, "encrypted", {"--hostile", "truncated-keybag"});
  EXPECT_EQ(qv::backup::derive_keys(truncated.dir(), "pw").error(), "keybag: truncated TLV");

  // A plain backup fails because its keybag holds no keys wrapped with a passcode, not because the
  // password is wrong.
  Generated plain;
  generate(plain, "modern");
  EXPECT_EQ(qv::backup::derive_keys(plain.dir(), "pw").error(),
            "keybag: no passcode-wrapped class keys found");

  qv::test::TempDir empty;
  auto missing = qv::backup::derive_keys(empty.path(), "pw");
  EXPECT_EQ(missing.error().rfind("Unable to read Manifest.plist: ", 0), 0u) << missing.error();

  // A BackupKeyBag that is a string and not data counts as having none.
  qv::test::write_file(empty / "Manifest.plist",
                       "<plist version=\"1.0\"><dict><key>BackupKeyBag</key><string>x</string></dict></plist>");
  EXPECT_EQ(qv::backup::derive_keys(empty.path(), "pw").error(),
            "This backup has no keybag. Is it actually encrypted?");
  // A plist whose root is an array has no entries to look up by name and gives the same text.
  qv::test::write_file(empty / "Manifest.plist", "<plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(qv::backup::derive_keys(empty.path(), "pw").error(),
            "This backup has no keybag. Is it actually encrypted?");
}

}  // namespace
