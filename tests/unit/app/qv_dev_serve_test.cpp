// qv-dev serve refuses to start without a sandbox folder.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::test {
namespace {

TEST(QvDevServe, RefusesToStartWithoutASandbox) {
  TempDir dir;
  const std::vector<std::string> cases[] = {
      {"serve"},
      {"serve", "--sandbox"},
      {"serve", "--sandbox", (dir / "missing").string()},
      {"serve", "--sandbox", dir.path().string(), "extra"},
      {"serve", "--sandbox=" + dir.path().string()},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{QV_QV_DEV};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
  }
}

}  // namespace
}  // namespace qv::test
