#pragma once
// A malformed message found while decoding; what() is the description after
// "failed to decode Protobuf message: ".

#include <stdexcept>

namespace quillmarsh::api::wire {

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quillmarsh::api::wire
