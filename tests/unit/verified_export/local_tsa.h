// A time-stamping authority for tests: a CA and a signer with the critical timeStamping usage made
// with openssl at set-up, `openssl ts -reply` answering each query, behind the loopback server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/http_server.h"
#include "support/test_support.h"

namespace qv::verified_export::testing {

class LocalTsa {
 public:
  // `digests` is the tsa.cnf list of accepted digests: "sha256" grants our requests, another
  // one makes the authority answer with a rejection.
  explicit LocalTsa(const std::string& digests = "sha256");
  std::string url() const { return server_->url("/tsr"); }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Runs `openssl ts -reply` on a query, as the server does.
  std::string reply_for(const std::string& query) const;

 private:
  test::TempDir dir_;
  std::unique_ptr<test::HttpServer> server_;
};

// Runs openssl with the arguments and fails the test on a non-zero exit.
test::ProcessResult openssl(const std::vector<std::string>& args);

}  // namespace qv::verified_export::testing
