/*
 * Makes a self-signed CA in memory with OpenSSL, then server certificates signed with its key, and
 * writes them as PEM files into one temporary directory. Every certificate takes the same path:
 * fill the fields, add the extensions, sign last, because the signature covers all that came
 * before. The constructor keeps the CA key and certificate for later Issue calls, and a counter
 * gives each leaf its serial and file names. The destructor frees both and removes the directory,
 * so the files are usable only while the object lives.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tavrin::testsupport {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test CA: cannot make a key");
  return key;
}

// The context lets OpenSSL work out values such as "hash" and "keyid" from the two certificates,
// so cert needs its public key before this call. X509_add_ext stores a copy, hence the free at the
// end.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for key, named cn, issued by issuer (by itself
// when issuer is null), valid from notBefore to notAfter seconds from now.
X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long notBefore, long notAfter,
              long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test CA: cannot sign");
}

void writeFile(const std::string& path, X509* cert, X509* chain, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test CA: cannot write " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (chain != nullptr) PEM_write_X509(f, chain);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

bool isAddress(const std::string& s) {
  return s.find_first_not_of("0123456789.") == std::string::npos ||
         s.find(':') != std::string::npos;
}

}  // namespace

TestCa::TestCa() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-ca-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so dir_ is set only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("test CA: no temp directory");
  dir_ = tmpl;
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "tavrin test CA", nullptr, -3600, 2 * 86400, 1);
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before Issue runs: the "keyid" of a leaf is copied from this identifier.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  sign(cert, key);
  caKey_ = key;
  caCert_ = cert;
  caFile_ = dir_ + "/ca.pem";
  writeFile(caFile_, cert, nullptr, nullptr);
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
  X509_free(static_cast<X509*>(caCert_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCa::Leaf TestCa::Issue(const std::vector<std::string>& names, bool expired) {
  auto* caCert = static_cast<X509*>(caCert_);
  auto* caKey = static_cast<EVP_PKEY*>(caKey_);
  EVP_PKEY* key = newKey();
  // In seconds from now: an expired leaf runs from -172800 to -86400, a good one from -3600 to
  // 86400.
  long from = expired ? -2 * 86400 : -3600;
  long to = expired ? -86400 : 86400;
  // The first leaf gets serial 101 and the files leaf1.pem and leaf1.key; the CA itself has serial
  // 1.
  X509* cert = newCert(key, names.empty() ? "nobody" : names[0], caCert, from, to, 100 + ++issued_);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isAddress(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) addExtension(cert, caCert, NID_subject_alt_name, san);
  addExtension(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, caCert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, caCert, NID_authority_key_identifier, "keyid");
  sign(cert, caKey);
  Leaf leaf;
  std::string base = dir_ + "/leaf" + std::to_string(issued_);
  leaf.certFile = base + ".pem";
  leaf.keyFile = base + ".key";
  writeFile(leaf.certFile, cert, caCert, nullptr);
  writeFile(leaf.keyFile, nullptr, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return leaf;
}

}  // namespace tavrin::testsupport
