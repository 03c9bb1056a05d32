// HTTPS: the self-signed certificate, the fall-back to plain HTTP, the
// minimum TLS version and the chain sent to clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>

#include "certgen.h"
#include "support/ports.h"
#include "vornix/core/config.h"
#include "web/web_fixture.h"

namespace fs = std::filesystem;
using vornix::test::read_file;

namespace {

// Lets unique_ptr release the certificate through X509_free, so a test that leaves early on a
// failed ASSERT still frees it.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

// Reads the first certificate of a PEM file. The result is null both when the file cannot be
// opened and when it holds no readable certificate, so callers assert it before use.
Cert load_cert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return nullptr;
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Lists the names in the order the extension holds them, so tests can compare whole vectors. Kinds
// other than DNS names and four-byte addresses are skipped, an IPv6 address of 16 bytes among
// them.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  // The decoded list is a new object that must be freed here, and it is null when the certificate
  // has no such extension; the loop condition covers that, and GENERAL_NAMES_free accepts null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD && ASN1_STRING_length(n->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The outcome of one TLS handshake with 127.0.0.1:port, the client capped
// at `max_version`: the negotiated version (0 when it failed) and the number
// of certificates the server sent.
struct Handshake {
  int version = 0;
  int chain_length = 0;
};

// Only the upper bound of the client is set, so a server whose minimum lies above it leaves no
// common version: SSL_connect fails and the version stays 0. A refused connection gives the same
// zeros.
Handshake handshake(int port, int max_version) {
  Handshake out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const int fd = vornix::test::connect_loopback(port);
  if (fd >= 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      out.version = SSL_version(ssl);
      // On the client side this chain includes the server's own certificate, so a server without a
      // chain file counts as 1. The stack belongs to the SSL object and is not freed here.
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) out.chain_length = sk_X509_num(chain);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
  // closed separately.
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

class HttpsTest : public vornix::test::WebTest {
 protected:
  // Names the two files without creating them; each test decides what lies there when the server
  // starts: nothing, a link or a broken key.
  vornix::webstart::Options https_options() const {
    auto o = base_options();
    o.enable_https = true;
    o.https_cert = tmp.file("server.crt");
    o.https_key = tmp.file("server.key");
    return o;
  }
};

TEST_F(HttpsTest, MissingFilesAreCreatedAndServed) {
  start(https_options());
  ASSERT_TRUE(fs::exists(tmp.file("server.key")));
  // The mask keeps just the permission bits, which must come to 0600: the private key is readable
  // by its owner alone.
  EXPECT_EQ(fs::status(tmp.file("server.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto cert = load_cert(tmp.file("server.crt"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(alt_names(cert.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
  int days = 0, seconds = 0;
  // The span is split into whole days and remaining seconds; the days alone are compared, and the
  // return value 1 means that both times could be parsed.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  // Passing the certificate as both issuer and subject compares its names and key identifiers; the
  // signature itself is not verified by this call.
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK);  // self-signed

  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  auto res = client.Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Browsers keep to HTTPS for this host; error answers say so too.
  EXPECT_EQ(res->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(handshake(port, TLS1_2_VERSION).version, TLS1_2_VERSION);  // the default minimum admits 1.2
}

TEST_F(HttpsTest, NamesOfTheCertificateComeFromTheSettings) {
  // Blanks around a name are trimmed and the empty entry between the commas is dropped, which
  // leaves two DNS names, listed ahead of the address.
  vornix::CONFIG->set_setting("HTTPS_DOMAIN", " kestrune.lan, ,nas ");
  vornix::CONFIG->set_setting("HTTPS_IP", "10.0.0.5");
  ASSERT_TRUE(vornix::webstart::create_https_certificates(tmp.file("a.crt"), tmp.file("a.key")));
  auto cert = load_cert(tmp.file("a.crt"));
  ASSERT_TRUE(cert);
  EXPECT_EQ(alt_names(cert.get()), (std::vector<std::string>{"DNS:kestrune.lan", "DNS:nas", "IP:10.0.0.5"}));
  // The folder does not exist, so creation reports false and logs the reason instead of throwing.
  EXPECT_FALSE(vornix::webstart::create_https_certificates(tmp.file("no/such/dir/a.crt"), tmp.file("a.key")));
  EXPECT_NE(log_text().find("Error creating SSL key and certificate: "), std::string::npos);
}

// A link planted where the key goes is replaced, never written through.
TEST_F(HttpsTest, KeyIsWrittenAsANewFileNotThroughALink) {
  // The text "keep" is the witness: a write that followed the link would have replaced it.
  vornix::test::write_file(tmp.file("elsewhere.txt"), "keep");
  fs::create_symlink(tmp.file("elsewhere.txt"), tmp.file("server.key"));
  ASSERT_TRUE(vornix::webstart::create_https_certificates(tmp.file("server.crt"), tmp.file("server.key")));
  EXPECT_EQ(read_file(tmp.file("elsewhere.txt")), "keep");
  // fs::status follows links, so this check comes first; after it, the mode below is that of the
  // key file itself.
  EXPECT_FALSE(fs::is_symlink(tmp.file("server.key")));
  EXPECT_EQ(fs::status(tmp.file("server.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(read_file(tmp.file("server.key")).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(HttpsTest, WithoutFilesAndWithoutCreationItServesPlainHttp) {
  vornix::CONFIG->set_setting("HTTPS_CREATE_CERT", 0);
  start(https_options());
  EXPECT_FALSE(fs::exists(tmp.file("server.crt")));
  EXPECT_NE(log_text().find("Kestrune WebStart :: Disabled HTTPS because of missing certificate and key."),
            std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpsTest, AKeyThatCannotBeLoadedFallsBackToPlainHttp) {
  // The key goes to another name, so server.crt is valid while server.key is present but
  // unreadable as a key. With both files there, the start fails at loading them, not at finding
  // them.
  ASSERT_TRUE(vornix::webstart::create_https_certificates(tmp.file("server.crt"), tmp.file("other.key")));
  vornix::test::write_file(tmp.file("server.key"), "not a key");
  start(https_options());
  EXPECT_NE(log_text().find("Kestrune WebStart :: Unable to use HTTPS"), std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/echo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(HttpsTest, MinimumVersionNames) {
  EXPECT_EQ(vornix::webstart::min_tls_version("TLSv1.3"), TLS1_3_VERSION);
  EXPECT_EQ(vornix::webstart::min_tls_version("TLSv1.1"), TLS1_1_VERSION);
  // A name must match exactly: without the "v" it is unknown and yields TLS 1.2, as the empty
  // setting does.
  EXPECT_EQ(vornix::webstart::min_tls_version("TLS1.3"), TLS1_2_VERSION);
  EXPECT_EQ(vornix::webstart::min_tls_version(""), TLS1_2_VERSION);

  auto o = https_options();
  o.https_min_tls_version = "TLSv1.3";
  start(o);
  EXPECT_EQ(handshake(port, TLS1_2_VERSION).version, 0);
  EXPECT_EQ(handshake(port, TLS1_3_VERSION).version, TLS1_3_VERSION);
  vornix::webstart::stop();

  o.https_min_tls_version = "TLS1.3";  // not a name: TLS 1.2
  start(o);
  EXPECT_EQ(handshake(port, TLS1_2_VERSION).version, TLS1_2_VERSION);
}

TEST_F(HttpsTest, ChainFileIsSentToClients) {
  // This second self-signed certificate has not signed server.crt; it only needs to be sent along,
  // which makes the count 2: the server's own certificate plus this one.
  ASSERT_TRUE(vornix::webstart::create_https_certificates(tmp.file("ca.crt"), tmp.file("ca.key")));
  auto o = https_options();
  o.https_cert_chain = tmp.file("ca.crt");
  start(o);
  EXPECT_EQ(handshake(port, TLS1_3_VERSION).chain_length, 2);
  vornix::webstart::stop();
  o.https_cert_chain.clear();
  start(o);
  EXPECT_EQ(handshake(port, TLS1_3_VERSION).chain_length, 1);
}

TEST(CertgenTest, KeysAndSelfSignedCertificates) {
  auto rsa = vornix::certgen::createKeyPair(vornix::certgen::TYPE_RSA, 2048);
  ASSERT_TRUE(rsa);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
  auto cert = vornix::certgen::createSelfSignedCertificate("Kestrune", rsa.get(), 42, 0, 3600, "");
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 42);
  // The last argument starts the search at the first extension, and the result -1 means that none
  // was found.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);  // no names, no extension
  // The maker answers null for an unknown digest and for an alternative name of an unknown kind,
  // as createKeyPair does for a key of 0 bits.
  EXPECT_FALSE(vornix::certgen::createSelfSignedCertificate("Kestrune", rsa.get(), 1, 0, 1, "", "no-such-digest"));
  EXPECT_FALSE(vornix::certgen::createSelfSignedCertificate("Kestrune", rsa.get(), 1, 0, 1, "BOGUS:x"));
  EXPECT_FALSE(vornix::certgen::createKeyPair(vornix::certgen::TYPE_RSA, 0));
}

}  // namespace
