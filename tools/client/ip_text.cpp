#include "ip_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quillmarsh::client {

bool is_ip_address(const std::string& text)
{
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace quillmarsh::client
