#pragma once

#include "Server.h"

#include <TestSupport/NginxProcess.h>
#include <TestSupport/ScratchFiles.h>

#include <filesystem>
#include <memory>
#include <string>

namespace SideBySide {

// nginx serving the preferences protocol with fixed answers, from a
// configuration of its own in a fresh temporary folder (pid file, logs and
// temporary files all inside it), as a foreground master with worker
// processes on a free 127.0.0.1 port, running as the current user:
//   GET    /v1/preference/...   200 {"value":"dark"}
//   PUT    /v1/preference/...   204 (the body is read and dropped)
//   DELETE /v1/preference/...   204
//   GET    /v2/preferences/...  200 with the listing file's contents
//   GET    /listing-NAME/v2/preferences/...  200 with a listing served
//          under that name, 404 before it is served
// With TLS it answers the same on a second port over HTTPS, with a server
// certificate for IP 127.0.0.1 from a certificate authority made for the run
// (a fresh EC P-256 key each, nothing stored), all written into its folder.
// Construction returns once it accepts connections; destruction stops it
// and everything it started.
class NginxServer final : public Server {
public:
    // program: "nginx" (looked up in PATH and /usr/sbin) or a path.
    NginxServer(const std::string& program, unsigned workers, const std::string& listingJson, bool withTls);
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    NginxServer(NginxServer&&) = delete;
    NginxServer& operator=(NginxServer&&) = delete;
    ~NginxServer() override;

    std::string baseUrl() const override;
    std::string description() const override;
    std::optional<TlsEndpoint> tlsEndpoint() const override;
    // Serves json as the listing of baseUrl() + listingPrefix(name), from a
    // file written now; nginx need not restart.
    void serveListing(const std::string& name, const std::string& json);
    static std::string listingPrefix(const std::string& name) { return "/listing-" + name; }
    const std::string& version() const { return m_process->version(); }

    // The answer that GET on a preference gives.
    static constexpr const char* kPreferenceValue = "dark";

private:
    void writeTlsFiles();
    // What nginx serves, inside its http block.
    std::string httpBlock(const TestSupport::NginxProcess::Ports& ports) const;

    TestSupport::TempDir m_dir{"brisvane-side-by-side"};
    unsigned m_workers;
    bool m_withTls;
    std::unique_ptr<TestSupport::NginxProcess> m_process;
};

} // namespace SideBySide
