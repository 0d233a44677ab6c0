#pragma once

#include <stdexcept>

namespace quillmarsh::util {

// A configuration that cannot be loaded or validated; the message is what the caller reports.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quillmarsh::util
