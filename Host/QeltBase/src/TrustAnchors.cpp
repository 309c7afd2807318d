/*
 * Loads the certificates of a PEM bundle and decides whether a server's certificate chain leads to
 * one of them. The constructor cuts the file into blocks and puts each decoded certificate both in
 * a memory store, from which Windows builds chains, and in a list of raw bytes, against which
 * chain elements are matched. After that, verify() builds a chain, has checkChain() judge its
 * faults and anchor, and then has checkServerPolicy() judge it for the host. Verdicts are strings,
 * empty for a pass, so a caller must treat any text as a refusal.
 */
#include "TrustAnchors.h"

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <winhttp.h> // SECURITY_FLAG_IGNORE_UNKNOWN_CA

namespace Qelt::detail {

namespace {

// Failure is reported as bad_alloc, not runtime_error, so WinHttpTransport's constructor, which
// catches only the latter, lets it through.
CertStore openMemoryStore() {
    CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        throw std::bad_alloc();
    }
    return store;
}

// Empty when the chain passes the system's checks for a TLS server of this
// host, with only the root's trust left to the caller; else why not.
std::string checkServerPolicy(const CERT_CHAIN_CONTEXT& chain, const std::wstring& host) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
    sslPara.cbSize = sizeof(sslPara);
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    // Only the root's trust is decided elsewhere; names, dates and usage are
    // still checked here.
    sslPara.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // The structure wants a pointer to mutable text, so a copy is made; it must live until the
    // policy call returns.
    std::wstring serverName = host;
    sslPara.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The return value tells only whether the check could be made; the verdict itself is in
    // status.dwError.
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, &chain, &policyPara, &status) == FALSE) {
        return "the server's certificate could not be checked";
    }
    if (status.dwError != 0) {
        return status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)
                   ? "the server's certificate is not for this host"
                   : "the server's certificate is not valid for TLS (" +
                         std::system_category().message(static_cast<int>(status.dwError)) + ")";
    }
    return {};
}

} // namespace

TrustAnchors::TrustAnchors(const std::string& path) : m_store(openMemoryStore()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("the CA bundle " + path + " could not be read");
    }
    std::ostringstream content;
    content << file.rdbuf();
    const std::string pem = content.str();
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::size_t position = 0;
    // Text outside the markers is skipped. With BEGIN at 100 and END at 1300, the block is 1225
    // characters long and the next search starts at 1325.
    while ((position = pem.find(begin, position)) != std::string::npos) {
        const std::size_t last = pem.find(end, position);
        if (last == std::string::npos) {
            // A block without its END marker stops the reading, but the certificates before it
            // stay.
            break;
        }
        const std::string_view block(pem.data() + position, last + end.size() - position);
        position = last + end.size();
        addCertificate(block);
    }
    // Counts what was decoded and stored, so a file whose blocks are all unreadable is refused
    // too.
    if (m_encoded.empty()) {
        throw std::runtime_error("the CA bundle " + path + " holds no certificate");
    }
}

std::string TrustAnchors::verify(PCCERT_CONTEXT certificate, const std::wstring& host) const {
    // The chain may use the bundle's certificates and those the server sent.
    const CertStore candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!candidates || CertAddStoreToCollection(candidates.get(), m_store.get(), 0, 0) == FALSE ||
        (certificate->hCertStore != nullptr &&
         CertAddStoreToCollection(candidates.get(), certificate->hCertStore, 0, 0) == FALSE)) {
        return "the certificate store could not be set up";
    }
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (CertGetCertificateChain(nullptr, certificate, nullptr, candidates.get(), &chainPara, 0, nullptr, &built) ==
        FALSE) {
        return "the server's certificate chain could not be built";
    }
    // Declared after candidates, so the chain is freed before the store it was built from is
    // closed.
    const CertChain chain(built);
    std::string fault = checkChain(*chain);
    return fault.empty() ? checkServerPolicy(*chain, host) : fault;
}

std::string TrustAnchors::checkChain(const CERT_CHAIN_CONTEXT& chain) const {
    if (chain.cChain < 1 || chain.rgpChain[0]->cElement < 1) {
        return "the server's certificate chain is empty";
    }
    // The system's roots are not the client's: an untrusted root (or a
    // chain that ends at one of the bundle's intermediates) is what is
    // expected here; any other fault is not.
    constexpr DWORD expected = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
    // For example, status 0x21 (untrusted root and a date fault) leaves 0x1 after masking and is
    // refused; 0x20 alone goes on.
    if ((chain.TrustStatus.dwErrorStatus & ~expected) != 0) {
        return "the server's certificate chain is not valid (status " +
               std::to_string(chain.TrustStatus.dwErrorStatus) + ")";
    }
    const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
    // A chain to a root the system trusts has no error bits, so this search is what refuses it
    // when the bundle lacks its certificates.
    const bool anchored =
        std::any_of(simple.rgpElement, simple.rgpElement + simple.cElement,
                    [this](const CERT_CHAIN_ELEMENT* element) { return isAnchor(*element->pCertContext); });
    if (!anchored) {
        return "the server's certificate is not issued by an authority in the CA bundle";
    }
    return {};
}

// Decodes in two calls, the first for the size. A block that fails is skipped without an error, so
// one bad entry does not cost the rest.
void TrustAnchors::addCertificate(std::string_view pemBlock) {
    DWORD size = 0;
    const auto length = static_cast<DWORD>(pemBlock.size());
    if (CryptStringToBinaryA(pemBlock.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) ==
        FALSE) {
        return;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(pemBlock.data(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ==
        FALSE) {
        return;
    }
    der.resize(size);
    if (CertAddEncodedCertificateToStore(m_store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr) != FALSE) {
        // Kept only once the store has taken it, so an anchor that can match is also available for
        // building chains.
        m_encoded.push_back(std::move(der));
    }
}

bool TrustAnchors::isAnchor(const CERT_CONTEXT& certificate) const {
    const BYTE* first = certificate.pbCertEncoded;
    const BYTE* last = first + certificate.cbCertEncoded;
    // The whole encoding must match, length included; sharing a name or key with an anchor is not
    // enough.
    return std::any_of(m_encoded.begin(), m_encoded.end(), [&](const std::vector<BYTE>& anchor) {
        return std::equal(first, last, anchor.begin(), anchor.end());
    });
}

} // namespace Qelt::detail
