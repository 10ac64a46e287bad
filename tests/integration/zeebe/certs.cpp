/*
 * Builds the files a TLS test needs by running openssl. The constructor makes a fresh directory,
 * fills in the public paths and creates both authorities before the server certificate, which is
 * signed with the first one's key. The destructor removes the directory, so the paths are good
 * just while the object lives.
 */
#include "certs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tabfill::testing {
namespace {

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("certificate step failed: " + command);
  }
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tabfill-certs-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory for certificates");
  dir_ = pattern;
  const std::string d = dir_ + "/";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ca_file = d + "ca.pem";
  other_ca_file = d + "other-ca.pem";
  server_cert = d + "server.pem";
  server_key = d + "server.key";
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(d + "server.ext");
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  Run("openssl req -x509 " + ec + " -days 2 -subj '/CN=tabfill test CA' -keyout " + d + "ca.key -out " + ca_file);
  Run("openssl req -x509 " + ec + " -days 2 -subj '/CN=tabfill other CA' -keyout " + d + "other-ca.key -out " +
      other_ca_file);
  Run("openssl req " + ec + " -subj '/CN=localhost' -keyout " + server_key + " -out " + d + "server.csr");
  // By default x509 -req does not copy extensions from the request, hence the file.
  Run("openssl x509 -req -days 2 -set_serial 2 -in " + d + "server.csr -CA " + ca_file + " -CAkey " + d +
      "ca.key -extfile " + d + "server.ext -out " + server_cert);
}

TestCertificates::~TestCertificates() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tabfill::testing
