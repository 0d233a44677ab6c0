#include "server/descriptor_budget.hpp"

#include "server/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quillmarsh::api::server {

namespace {

std::size_t as_count(rlim_t limit)
{
    if (limit == RLIM_INFINITY || limit > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit);
}

std::size_t soft_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;  // the usual default; getrlimit does not fail for a valid resource
    }
    return as_count(limit.rlim_cur);
}

}  // namespace

std::size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // refused (an unlimited hard limit): the soft one stays
    }
    return soft_descriptor_limit();
}

DescriptorSplit split_descriptors(std::size_t descriptor_limit)
{
    const std::size_t usable = descriptor_limit > limits::descriptors_reserved_for_process
                                   ? descriptor_limit - limits::descriptors_reserved_for_process
                                   : 0;
    // Written so that an unlimited count cannot overflow.
    const std::size_t share = usable / 100 * limits::client_connection_share_percent
                              + usable % 100 * limits::client_connection_share_percent / 100;
    const std::size_t clients = std::max<std::size_t>(share, 1);
    return {clients, usable > clients ? usable - clients : 0};
}

}  // namespace quillmarsh::api::server
