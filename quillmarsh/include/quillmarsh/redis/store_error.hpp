#pragma once

#include <stdexcept>

namespace quillmarsh::redis {

// A refused URL, a connection that cannot be opened or a command that failed. The message never
// holds the password of the Redis URL.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quillmarsh::redis
