// The local time-stamping authority of the tests.
#include "local_tsa.h"

#include <gtest/gtest.h>

namespace qv::verified_export::testing {

// Plays a time-stamping authority for the tests by driving the openssl command line. The
// constructor makes a root certificate, has it sign a time-stamping certificate, writes the
// configuration that ties them together, and only then starts the HTTP server. Each request body
// goes to reply_for, which returns what `openssl ts -reply` wrote.
test::ProcessResult openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r;
}

LocalTsa::LocalTsa(const std::string& digests) {
  auto d = [&](const char* name) { return (dir_ / name).string(); };
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d("ca.key"), "-out", d("ca.pem"),
           "-subj", "/CN=Quillvault Test Root", "-days", "2"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d("tsa.key"), "-out", d("tsa.csr"),
           "-subj", "/CN=Quillvault Test TSA"});
  // The signing request carries no such usage, so it is added when the root signs the certificate
  // below.
  test::write_file(dir_ / "tsa.ext", "extendedKeyUsage = critical,timeStamping\nkeyUsage = digitalSignature\n");
  openssl({"x509", "-req", "-in", d("tsa.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
           "-CAcreateserial", "-out", d("tsa.pem"), "-days", "2", "-extfile", d("tsa.ext")});
  test::write_file(dir_ / "serial", "01\n");
  test::write_file(dir_ / "tsa.cnf",
                   "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
                   "dir = " + dir_.path().string() + "\nserial = $dir/serial\ncrypto_device = builtin\n"
                   "signer_cert = $dir/tsa.pem\ncerts = $dir/ca.pem\nsigner_key = $dir/tsa.key\n"
                   "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = " + digests + "\n"
                   "accuracy = secs:1\nordering = yes\ntsa_name = no\ness_cert_id_chain = no\n"
                   "ess_cert_id_alg = sha256\n");
  // Started last, since a request needs the finished files. The handler keeps this, so the object
  // must stay where it is; server_ is declared after dir_ and therefore goes first.
  server_ = std::make_unique<test::HttpServer>([this](const test::HttpRequest& request) {
    return test::HttpReply::with(200, {"Content-Type: application/timestamp-reply"}, reply_for(request.body));
  });
}

std::string LocalTsa::reply_for(const std::string& query) const {
  // Each reply has its own files: the server's thread and the test may both ask.
  test::TempDir work;
  test::write_file(work / "q.tsq", query);
  auto r = test::run_process({"openssl", "ts", "-reply", "-config", (dir_ / "tsa.cnf").string(),
                              "-queryfile", (work / "q.tsq").string(), "-out", (work / "r.tsr").string()});
  // No EXPECT here: a failed run becomes an empty body, still sent with status 200.
  if (r.exit_code != 0) return "";
  return test::read_file(work / "r.tsr");
}

}  // namespace qv::verified_export::testing
