// Makes one GET over HTTPS with the HTTP client and prints what came back, so
// that a script outside Wine can judge the Windows transport against a TLS
// server of its own. Usage: tls-probe URL [CA_BUNDLE]
#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: tls-probe URL [CA_BUNDLE]\n";
        return 2;
    }
    Qelt::HTTPClientOptions options;
    options.setConnectTimeout(std::chrono::seconds(5));
    options.setTotalTimeout(std::chrono::seconds(5));
    if (argc == 3) {
        options.setCaBundlePath(argv[2]);
    }
    // A token that must never reach a server the client does not trust.
    options.setTokenProvider([] { return std::optional<std::string>("probe-secret-token"); });
    Qelt::HTTPClient client(true, options);

    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setURL(argv[1]);
    request.setMethod(Qelt::HTTPRequest::Method::Get);
    request.setAuthType(Qelt::HTTPRequest::AuthType::HostCredentials);
    Qelt::HTTPResponse response;
    request.setCallback([&response](const Qelt::HTTPResponse& received) { response = received; });
    client.queueRequest(request);

    std::cout << "status=" << response.getCode() << '\n' << response.getData() << '\n';
    return EXIT_SUCCESS;
}
