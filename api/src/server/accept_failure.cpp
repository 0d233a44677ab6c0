#include "server/accept_failure.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace quillmarsh::api::server {

AcceptFailure classify_accept_failure(const boost::system::error_code& error)
{
    if (error == boost::asio::error::eof) {
        return AcceptFailure::Transient;
    }
    if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category()) {
        return AcceptFailure::Fatal;
    }
    switch (error.value()) {
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case EPROTO:  // "invalid data": a pending protocol error on the new connection
        // Linux hands the pending connection's network errors to accept(2); they concern that
        // connection only, and the listener is fine.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return AcceptFailure::Transient;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::ResourceExhausted;
        default: return AcceptFailure::Fatal;
    }
}

}  // namespace quillmarsh::api::server
