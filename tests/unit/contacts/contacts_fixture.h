// A modern backup from qv-fixture, made once for the contact tests, with its expect file and
// the address-book and sms.db files opened straight from the stored paths.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace qv::contacts::test_fixture {

struct ModernBackup {
  qv::test::TempDir dir;
  json::Json expect;

  std::filesystem::path backup() const { return dir / "backup"; }
  std::filesystem::path stored(const std::string& file) const {
    return backup() / expect["files"][file]["stored_path"].get<std::string>();
  }
  sqlite::Database open(const std::string& file) const {
    auto db = sqlite::open_backup_db(stored(file));
    EXPECT_TRUE(db.ok()) << db.error();
    return std::move(db).value();
  }
};

inline const ModernBackup& modern_backup() {
  static std::unique_ptr<ModernBackup> made = [] {
    auto b = std::make_unique<ModernBackup>();
    qv::test::run_fixture({"--scenario", "modern", "--out", b->backup().string(), "--expect",
                           (b->dir / "expect.json").string()});
    b->expect = json::Json::parse(qv::test::read_file(b->dir / "expect.json"));
    return b;
  }();
  return *made;
}

}  // namespace qv::contacts::test_fixture
