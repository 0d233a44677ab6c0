#pragma once
// A TCP port held by a listening socket of the test, so that a program started after it finds the
// port in use.

#include <cstdint>

namespace qm_test {

class HeldPort {
public:
    // Listens on 127.0.0.1:port, or on every address when `every_address`; throws when it cannot.
    explicit HeldPort(std::uint16_t port, bool every_address = false);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

private:
    int socket_ = -1;
};

}  // namespace qm_test
