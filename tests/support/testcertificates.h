// TestCertificates: a test authority and certificates made by
// scripts/make-test-certs (openssl) in a temporary directory, removed again
// by the destructor. Certificates are named after their CN and carry the
// DNS name and 127.0.0.1 as subjectAltNames. Used by one thread.
#pragma once

#include <string>
#include <vector>

#include "moduleserverlib/transport/tlssockets.h"

namespace ovra::testing {

class TestCertificates {
 public:
  // `arguments` as make-test-certs takes them after its directory, for
  // example {"alarms", "--days", "-1", "expired", "--ca", "other", "alien"}.
  // Throws std::runtime_error when the script fails.
  explicit TestCertificates(const std::vector<std::string>& arguments);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string Path(const std::string& file) const { return directory + "/" + file; }

  // `name`'s certificate and key, trusting the authority `authority`.
  moduleserverlib::TlsFiles Files(const std::string& name,
                                  const std::string& authority = "ca") const;

  // The moduleserver or brokerctl arguments for Files(name).
  std::vector<std::string> Arguments(const std::string& name) const;

 private:
  std::string directory;
};

}  // namespace ovra::testing
