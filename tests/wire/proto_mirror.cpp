/*
 * Copies messages field by field between the plain structs and the generated protobuf classes.
 * Requests are converted only from protobuf, since the tests serialize them with libprotobuf
 * itself, while responses go both ways. Nested messages are converted element by element, and the
 * count maps go through two shared helpers. The PrintTo functions at the end are in the namespace
 * of the messages because gtest finds them by argument-dependent lookup.
 */
#include "proto_mirror.hpp"

namespace qm_test {

using namespace quillmarsh::api::wire;

namespace {

CountsByText from_proto_map(const google::protobuf::Map<std::string, std::uint64_t>& map)
{
    return CountsByText(map.begin(), map.end());
}

// A template because it fills the map from CountsByText as well as from a CountsList. Assignment
// by key creates an entry even for a zero count, and when a list repeats a key the last count
// wins.
template <typename Counts>
void fill_proto_map(google::protobuf::Map<std::string, std::uint64_t>& map, const Counts& counts)
{
    for (const auto& [key, count] : counts) {
        map[key] = count;
    }
}

// The members come out in the map's iteration order, which need not be the order in which they
// were added.
BlockTpResult from_proto(const trafficstats::BlockTpResult& message)
{
    return {message.block_type(), message.key(), CountsList(message.members().begin(), message.members().end())};
}

}  // namespace

ClientRequest from_proto(const trafficstats::ClientRequest& message) { return {message.client_ip()}; }

TopRequest from_proto(const trafficstats::TopRequest& message) { return {message.max_results()}; }

OverRequest from_proto(const trafficstats::OverRequest& message) { return {message.over()}; }

BlockRequest from_proto(const trafficstats::BlockRequest& message)
{
    return {{message.type_filter().begin(), message.type_filter().end()}, message.hours_back()};
}

SingleClientResponse from_proto(const trafficstats::SingleClientResponse& message)
{
    // The values are matched to the members by position. The three count maps have the same type,
    // so swapping two of them would still compile.
    return {message.ip(),
            from_proto_map(message.classes()),
            from_proto_map(message.urls()),
            {message.vhosts().begin(), message.vhosts().end()},
            from_proto_map(message.user_agents())};
}

MultiClientResponse from_proto(const trafficstats::MultiClientResponse& message)
{
    MultiClientResponse out;
    for (const auto& client : message.clients()) {
        out.clients.push_back(from_proto(client));
    }
    return out;
}

BlockQueryResult from_proto(const trafficstats::BlockQueryResult& message)
{
    BlockQueryResult out;
    for (const auto& result : message.results()) {
        out.results.push_back(from_proto(result));
    }
    return out;
}

trafficstats::SingleClientResponse to_proto(const SingleClientResponse& message)
{
    trafficstats::SingleClientResponse out;
    out.set_ip(message.ip);
    fill_proto_map(*out.mutable_classes(), message.classes);
    fill_proto_map(*out.mutable_urls(), message.urls);
    for (const auto& vhost : message.vhosts) {
        out.add_vhosts(vhost);
    }
    fill_proto_map(*out.mutable_user_agents(), message.user_agents);
    return out;
}

trafficstats::MultiClientResponse to_proto(const MultiClientResponse& message)
{
    trafficstats::MultiClientResponse out;
    for (const auto& client : message.clients) {
        *out.add_clients() = to_proto(client);
    }
    return out;
}

trafficstats::BlockQueryResult to_proto(const BlockQueryResult& message)
{
    trafficstats::BlockQueryResult out;
    for (const auto& result : message.results) {
        // The new element belongs to `out` and is filled in place through the reference.
        auto& added = *out.add_results();
        added.set_block_type(result.block_type);
        added.set_key(result.key);
        fill_proto_map(*added.mutable_members(), result.members);
    }
    return out;
}

}  // namespace qm_test

namespace quillmarsh::api::wire {

void PrintTo(const ClientRequest& message, std::ostream* out) { *out << "{client_ip=\"" << message.client_ip << "\"}"; }

void PrintTo(const TopRequest& message, std::ostream* out) { *out << "{max_results=" << message.max_results << "}"; }

void PrintTo(const OverRequest& message, std::ostream* out) { *out << "{over=" << message.over << "}"; }

void PrintTo(const BlockRequest& message, std::ostream* out)
{
    *out << "{type_filter=[";
    // A comma follows each value, the last one too: {0, 1} prints as [0,1,].
    for (const auto value : message.type_filter) {
        *out << value << ",";
    }
    *out << "] hours_back=" << message.hours_back << "}";
}

}  // namespace quillmarsh::api::wire
