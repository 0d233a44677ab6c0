#pragma once
// Conversions between our plain messages and the protoc-generated classes, so that libprotobuf can
// serve as the independent reference for the codec.

#include "wire/messages.hpp"

#include <trafficstats.pb.h>

#include <ostream>

namespace quillmarsh::api::wire::test {

ClientRequest from_proto(const trafficstats::ClientRequest& message);
TopRequest from_proto(const trafficstats::TopRequest& message);
OverRequest from_proto(const trafficstats::OverRequest& message);
BlockRequest from_proto(const trafficstats::BlockRequest& message);
SingleClientResponse from_proto(const trafficstats::SingleClientResponse& message);
MultiClientResponse from_proto(const trafficstats::MultiClientResponse& message);
BlockQueryResult from_proto(const trafficstats::BlockQueryResult& message);

trafficstats::SingleClientResponse to_proto(const SingleClientResponse& message);
trafficstats::MultiClientResponse to_proto(const MultiClientResponse& message);
trafficstats::BlockQueryResult to_proto(const BlockQueryResult& message);

}  // namespace quillmarsh::api::wire::test

namespace quillmarsh::api::wire {

// Readable failure output for the request messages.
void PrintTo(const ClientRequest& message, std::ostream* out);
void PrintTo(const TopRequest& message, std::ostream* out);
void PrintTo(const OverRequest& message, std::ostream* out);
void PrintTo(const BlockRequest& message, std::ostream* out);

}  // namespace quillmarsh::api::wire
