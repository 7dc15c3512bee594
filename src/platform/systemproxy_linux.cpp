// Linux backend: the system's proxy settings are the environment, which libcurl reads itself
// (https_proxy, no_proxy and their kin) for every transfer.

#include "platform/systemproxy.h"

namespace TumoPlatform {

ProxyChoice systemProxyFor(const std::string&, const std::string&, const std::string&)
{
    return ProxyChoice();
}

} // namespace TumoPlatform
