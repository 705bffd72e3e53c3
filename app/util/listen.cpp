#include "app/util/listen.hpp"

#include "app/platform/platform.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace app::util {

using boost::asio::ip::tcp;

Result<tcp::acceptor> OpenAcceptor(const boost::asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                   bool dual_stack) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec) return Fail("socket: " + platform::ErrorText(ec));
    if (dual_stack) acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    platform::PrepareListener(acceptor);
    if (acceptor.bind(endpoint, ec); ec) return Fail("bind: " + platform::ErrorText(ec));
    if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec) return Fail("listen: " + platform::ErrorText(ec));
    return acceptor;
}

}  // namespace app::util
