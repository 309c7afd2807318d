#pragma once

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Qelt::detail {

struct CertStoreCloser {
    void operator()(HCERTSTORE store) const noexcept { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, CertStoreCloser>;

struct CertContextFreer {
    void operator()(PCCERT_CONTEXT context) const noexcept { CertFreeCertificateContext(context); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFreer>;

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { CertFreeCertificateChain(chain); }
};
using CertChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The certificates of the client's CA bundle, the only roots a server may
// chain to when the client names a bundle. A server's chain passes when it
// leads, with no other fault, to one of them, and the certificate is for the
// host asked for. Safe to use from many threads once made.
class TrustAnchors {
public:
    // Throws std::runtime_error with a readable reason when the bundle cannot
    // be read or holds no certificate.
    explicit TrustAnchors(const std::string& path);

    // Empty when the certificate passes, else why not.
    std::string verify(PCCERT_CONTEXT certificate, const std::wstring& host) const;

private:
    void addCertificate(std::string_view pemBlock);
    bool isAnchor(const CERT_CONTEXT& certificate) const;
    // Empty when the chain leads to one of the bundle's certificates with no
    // fault but the system's not knowing its root, else why not.
    std::string checkChain(const CERT_CHAIN_CONTEXT& chain) const;

    CertStore m_store;
    std::vector<std::vector<BYTE>> m_encoded;
};

} // namespace Qelt::detail
