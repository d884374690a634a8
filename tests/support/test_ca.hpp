// A certificate authority made for one test with OpenSSL: a CA key and
// certificate, and server certificates it signs, written as PEM files into a
// temporary directory that goes away with the object.
//
//   TestCa ca;
//   TestCa::Leaf leaf = ca.Issue({"localhost", "127.0.0.1"});
//   TlsFront front(leaf, backend.Port());
//   client options: caInfo = ca.CaFile()  (or SSL_CERT_FILE=ca.CaFile())
#pragma once

#include <string>
#include <vector>

namespace tavrin::testsupport {

class TestCa {
 public:
  struct Leaf {
    std::string certFile;  // the certificate, then the CA's (the chain a server sends)
    std::string keyFile;
  };

  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA's certificate, for a client to trust.
  const std::string& CaFile() const { return caFile_; }
  // A server certificate for names (DNS names, or IP addresses written as
  // such), valid for a day from now, or one that expired yesterday.
  Leaf Issue(const std::vector<std::string>& names, bool expired = false);

 private:
  std::string dir_;
  std::string caFile_;
  void* caKey_ = nullptr;   // EVP_PKEY*
  void* caCert_ = nullptr;  // X509*
  int issued_ = 0;
};

}  // namespace tavrin::testsupport
