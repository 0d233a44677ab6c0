#pragma once
// What the client throws when the server does not answer in time, closes the connection under a
// call, or writes something that is not HTTP/2. A test fails on it; the hostile-client replay
// reports its text.

#include <stdexcept>

namespace qm_test {

class H2ClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qm_test
