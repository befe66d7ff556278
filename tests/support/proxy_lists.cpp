/*
 * Gives tests a loaded proxy pool from list text by way of a short-lived file, since the loader
 * takes a path.
 */
#include "proxy_lists.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace strovik::test {

std::unique_ptr<ProxyPool> proxyPoolFromText(const std::string& text) {
    char path[] = "/tmp/strovik-proxy-list-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    auto pool = newProxyPool();
    auto r = loadProxies(*pool, path);
    ::unlink(path);
    // Checked after the unlink and non-fatal, so the pool is returned even then.
    EXPECT_TRUE(r) << r.error().text();
    return pool;
}

}  // namespace strovik::test
