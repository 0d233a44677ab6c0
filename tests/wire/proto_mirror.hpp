#pragma once
// Conversions between our plain messages and the protoc-generated classes, so that libprotobuf can
// serve as the independent reference for the codec.

#include "wire/messages.hpp"

#include <trafficstats.pb.h>

#include <ostream>

namespace qm_test {

quillmarsh::api::wire::ClientRequest from_proto(const trafficstats::ClientRequest& message);
quillmarsh::api::wire::TopRequest from_proto(const trafficstats::TopRequest& message);
quillmarsh::api::wire::OverRequest from_proto(const trafficstats::OverRequest& message);
quillmarsh::api::wire::BlockRequest from_proto(const trafficstats::BlockRequest& message);
quillmarsh::api::wire::SingleClientResponse from_proto(const trafficstats::SingleClientResponse& message);
quillmarsh::api::wire::MultiClientResponse from_proto(const trafficstats::MultiClientResponse& message);
quillmarsh::api::wire::BlockQueryResult from_proto(const trafficstats::BlockQueryResult& message);

trafficstats::SingleClientResponse to_proto(const quillmarsh::api::wire::SingleClientResponse& message);
trafficstats::MultiClientResponse to_proto(const quillmarsh::api::wire::MultiClientResponse& message);
trafficstats::BlockQueryResult to_proto(const quillmarsh::api::wire::BlockQueryResult& message);

}  // namespace qm_test

namespace quillmarsh::api::wire {

// Readable failure output for the request messages.
void PrintTo(const ClientRequest& message, std::ostream* out);
void PrintTo(const TopRequest& message, std::ostream* out);
void PrintTo(const OverRequest& message, std::ostream* out);
void PrintTo(const BlockRequest& message, std::ostream* out);

}  // namespace quillmarsh::api::wire
