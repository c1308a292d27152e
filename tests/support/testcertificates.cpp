/*
 * Runs the certificate script once into a new temporary directory and then only hands out paths
 * inside it. Paths are built from names without a look at the disk, so a name the script was not
 * asked for shows up only when the file is opened. The directory goes with the object, which must
 * therefore outlive every use of its paths.
 */
#include "support/testcertificates.h"

#include <filesystem>
#include <stdexcept>

#include "support/process.h"

namespace ovra::testing {

TestCertificates::TestCertificates(const std::vector<std::string>& arguments)
    : directory(MakeTempDirectory()) {
  std::vector<std::string> all = {directory};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const RunResult made = RunProgram(std::string(TEST_SOURCE_DIR) + "/scripts/make-test-certs", all,
                                    std::chrono::seconds(120));
  // The status is tested before its code is read; a run that yielded no status counts as failed
  // too.
  if (!made.status || made.status->code != 0) {
    throw std::runtime_error("make-test-certs failed: " + made.err);
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing a filesystem error, which
  // would end the process if it left a destructor.
  std::filesystem::remove_all(directory, ignored);
}

moduleserverlib::TlsFiles TestCertificates::Files(const std::string& name,
                                                  const std::string& authority) const {
  return {Path(name + ".pem"), Path(name + ".key"), Path(authority + ".pem")};
}

std::vector<std::string> TestCertificates::Arguments(const std::string& name) const {
  const moduleserverlib::TlsFiles files = Files(name);
  return {"--tls-cert", files.certificate, "--tls-key", files.privateKey, "--tls-ca",
          files.authority};
}

}  // namespace ovra::testing
