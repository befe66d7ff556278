// The DNS facts of the answer: the SRV record used and the A record of the
// domain, each with the port-80 probe of its address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace strovik {

struct SrvInfo {
    bool exists = false;
    std::string srvTarget;
    std::uint16_t srvPort = 0;
    std::string srvTargetIp;
    bool srv80PortOpen = false;
};

struct AInfo {
    bool exists = false;
    std::string aDomain;
    std::string aIp;
    std::string cDomain;
    bool aIsCname = false;
    bool a80PortOpen = false;
};

// A missing record is left out of the answer.
struct DnsInfo {
    std::shared_ptr<SrvInfo> srv;
    std::shared_ptr<AInfo> a;
};

}  // namespace strovik
