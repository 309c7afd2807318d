#pragma once

#include <TestSupport/LoopbackHttpServer.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// A certificate authority made at run time, so no key or certificate is ever
// stored with the tests: a fresh EC P-256 key and a self-signed CA
// certificate, valid from an hour ago for a day.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority(TestCertificateAuthority&& other) noexcept;
    TestCertificateAuthority& operator=(TestCertificateAuthority&& other) noexcept;

    // The CA certificate, as a client would trust it.
    const std::string& certificatePem() const;

    // A server certificate with a key of its own, signed by this authority and
    // valid for the given names, each "DNS:<name>" or "IP:<address>".
    LoopbackHttpServer::TlsIdentity issueServerIdentity(const std::vector<std::string>& subjectAltNames) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
