#pragma once
// How the accept loop treats a failed accept.

#include <boost/system/error_code.hpp>

namespace quillmarsh::api::server {

enum class AcceptFailure {
    Transient,          // that connection is lost; accept the next one at once
    ResourceExhausted,  // out of descriptors or memory: pause accepting, keep serving, resume
    Fatal,              // anything else: the listener is closed and serving ends
};

AcceptFailure classify_accept_failure(const boost::system::error_code& error);

}  // namespace quillmarsh::api::server
