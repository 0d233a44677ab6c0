#include "front/descriptor_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace quillmarsh::api::front {

namespace {

std::size_t as_count(rlim_t limit)
{
    if (limit == RLIM_INFINITY || limit > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit);
}

}  // namespace

std::size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return descriptor_limit();
    }
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // refused (an unlimited hard limit): the soft one stays
    }
    return descriptor_limit();
}

std::size_t descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;  // the usual default; getrlimit does not fail for a valid resource
    }
    return as_count(limit.rlim_cur);
}

}  // namespace quillmarsh::api::front
