#include "app/http/server.hpp"

#include "app/platform/platform.hpp"
#include "app/util/listen.hpp"

#include <algorithm>

namespace app {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct HostPort {
    std::string Host;
    std::string Port;
};

// Ours, not Boost.URL's authority grammar: that one wants a numeric port, where
// a service name ("localhost:http") is a port the resolver knows.
util::Result<HostPort> SplitHostPort(const std::string& address) {
    // An empty address is the HTTP default: port 80 on every interface.
    if (address.empty()) return HostPort{"", "80"};
    if (address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string::npos) return util::Fail("address " + address + ": missing ']' in address");
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            return util::Fail("address " + address + ": missing port in address");
        }
        return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return util::Fail("address " + address + ": missing port in address");
    if (address.find(':') != colon) return util::Fail("address " + address + ": too many colons in address");
    return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

util::Result<tcp::acceptor> Listen(asio::io_context& context, const std::string& address) {
    auto fail = [&](const std::string& reason) { return util::Fail("listen tcp " + address + ": " + reason); };
    auto parts = SplitHostPort(address);
    if (!parts) return fail(parts.error().Message);
    // The resolver would wrap a numeric port above 65535; refuse it instead.
    if (!parts->Port.empty() && std::all_of(parts->Port.begin(), parts->Port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (parts->Port.size() > 5 || std::stoul(parts->Port) > 65535)) {
        return fail("address " + address + ": invalid port");
    }

    tcp::resolver resolver(context);
    error_code ec;
    auto results = resolver.resolve(parts->Host.empty() ? std::string() : parts->Host, parts->Port,
                                    tcp::resolver::passive, ec);
    if (ec) return fail(platform::ErrorText(ec));
    if (results.empty()) return fail("no address");

    if (parts->Host.empty()) {
        // Every interface: one dual-stack socket where IPv6 exists, else IPv4 only.
        tcp::endpoint any6(asio::ip::address_v6::any(), results.begin()->endpoint().port());
        if (auto acceptor = util::OpenAcceptor(context.get_executor(), any6, true)) return acceptor;
        tcp::endpoint any4(asio::ip::address_v4::any(), any6.port());
        auto acceptor = util::OpenAcceptor(context.get_executor(), any4);
        if (!acceptor) return fail(acceptor.error().Message);
        return acceptor;
    }
    // A name with several addresses: IPv4 first, as most clients try it first.
    tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint();
            break;
        }
    }
    auto acceptor = util::OpenAcceptor(context.get_executor(), chosen);
    if (!acceptor) return fail(acceptor.error().Message);
    return acceptor;
}

}  // namespace app
