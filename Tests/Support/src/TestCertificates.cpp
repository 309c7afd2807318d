/*
 * Makes short-lived certificates for TLS tests with OpenSSL. An authority generates a key and
 * signs its own certificate when built; each server identity then gets a fresh key and a
 * certificate signed by the authority's key. Both go through the same certificate builder and
 * differ in their issuer and extensions, and the results leave as PEM text. Each OpenSSL step that
 * can fail passes through one checking function that throws, while owning pointers free what was
 * made so far.
 */
#include <TestSupport/TestCertificates.h>

#include <array>
#include <cstdint>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <utility>

namespace TestSupport {

namespace {

// The free function is part of the type, so the deleter holds no state and a unique_ptr needs no
// extra argument.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that
// leftovers are not blamed on a later step.
void check(bool ok, const char* step) {
    if (ok) {
        return;
    }
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + step + " failed: " + reason.data());
}

// The order matters: the curve can be set only after keygen_init, and it must be set before the
// key is generated. The null arguments select the default library context with no property query.
Key generateKey() {
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    check(context != nullptr, "EVP_PKEY_CTX_new_from_name");
    check(EVP_PKEY_keygen_init(context.get()) == 1, "EVP_PKEY_keygen_init");
    check(EVP_PKEY_CTX_set_group_name(context.get(), "P-256") == 1, "EVP_PKEY_CTX_set_group_name");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key) == 1, "EVP_PKEY_generate");
    return Key(key);
}

using Extensions = std::vector<std::pair<int, std::string>>;

// Signs a certificate for subjectKey with issuerKey; a null issuer makes it
// self-signed.
Certificate makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                            const Extensions& extensions) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");

    // Random serials keep certificates of different runs and authorities apart.
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
    // The shift clears the top bit and the OR rules out zero: a random 8 becomes 5, and 0 becomes
    // 1.
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), (serial >> 1U) | 1U) == 1, "ASN1_INTEGER_set_uint64");

    // Valid from one hour ago to one day ahead, so a peer whose clock runs slightly behind still
    // accepts a new certificate.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600L) != nullptr, "X509_gmtime_adj");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 86400L) != nullptr, "X509_gmtime_adj");
    check(X509_set_pubkey(cert, subjectKey) == 1, "X509_set_pubkey");
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
    // A self-signed certificate is its own signer, so its subject name must be filled in before it
    // is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");

    X509V3_CTX context;
    // The key identifier extensions take their values from these certificates: "hash" digests the
    // subject's public key, and "keyid:always" copies the signer's subject key identifier. The
    // public key must therefore be set already, and the authority must carry that identifier.
    X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        check(extension != nullptr, "X509V3_EXT_conf_nid");
        // The certificate takes a copy, so the local pointer still frees its own extension.
        check(X509_add_ext(cert, extension.get(), -1) == 1, "X509_add_ext");
    }
    // Signing comes last because the signature covers the fields and extensions set above. It
    // returns the signature's size, hence the test for more than zero.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

// Runs a PEM writer, which returns 1 on success, against a memory BIO, then sizes the string to
// the pending bytes so that one read drains them all.
template <typename Write> std::string toPem(Write write) {
    const Bio bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    check(write(bio.get()) == 1, "PEM_write_bio");
    std::string pem(BIO_ctrl_pending(bio.get()), '\0');
    check(BIO_read(bio.get(), pem.data(), static_cast<int>(pem.size())) == static_cast<int>(pem.size()), "BIO_read");
    return pem;
}

std::string certificateToPem(X509* certificate) {
    return toPem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

// With no cipher and no passphrase, the private key is written unencrypted.
std::string keyToPem(EVP_PKEY* key) {
    return toPem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        joined.append(joined.empty() ? "" : ",").append(part);
    }
    return joined;
}

} // namespace

class TestCertificateAuthority::Impl {
public:
    // Each initializer uses the member before it, so the key, certificate and PEM text must stay
    // declared in that order.
    explicit Impl(const std::string& commonName)
        : m_key(generateKey()), m_certificate(makeCertificate(commonName, m_key.get(), nullptr, m_key.get(),
                                                              {{NID_basic_constraints, "critical,CA:TRUE"},
                                                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                               {NID_subject_key_identifier, "hash"}})),
          m_pem(certificateToPem(m_certificate.get())) {}

    const std::string& certificatePem() const { return m_pem; }

    // Names carry their type prefix, as in "DNS:localhost". The result holds only the server's
    // certificate and key; a client verifies it against certificatePem(). The authority itself is
    // not changed by issuing.
    LoopbackHttpServer::TlsIdentity issue(const std::vector<std::string>& subjectAltNames) const {
        const Key key = generateKey();
        const Certificate certificate =
            makeCertificate("Loopback test server", key.get(), m_certificate.get(), m_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"},
                             {NID_subject_alt_name, join(subjectAltNames)}});
        return {certificateToPem(certificate.get()), keyToPem(key.get())};
    }

private:
    Key m_key;
    Certificate m_certificate;
    std::string m_pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : m_impl(std::make_unique<Impl>(commonName)) {}

TestCertificateAuthority::~TestCertificateAuthority() = default;
// The moved-from authority no longer holds an Impl, so it may only be destroyed or assigned to.
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept = default;

const std::string& TestCertificateAuthority::certificatePem() const {
    return m_impl->certificatePem();
}

LoopbackHttpServer::TlsIdentity
TestCertificateAuthority::issueServerIdentity(const std::vector<std::string>& subjectAltNames) const {
    return m_impl->issue(subjectAltNames);
}

} // namespace TestSupport
