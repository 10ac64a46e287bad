#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, made with
// the openssl command in a temporary directory that is removed again.
#include <string>

namespace tabfill::testing {

class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca_file;      // the CA that signed the server certificate
  std::string server_cert;  // for 127.0.0.1 and localhost
  std::string server_key;
  std::string other_ca_file;  // a CA unrelated to the server certificate

 private:
  std::string dir_;
};

}  // namespace tabfill::testing
