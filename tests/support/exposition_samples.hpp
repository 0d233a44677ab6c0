#pragma once
// Reading a Prometheus text exposition in tests: its samples, and the names of the per-call samples.

#include <map>
#include <string>

namespace qm_test {

// The sample lines of an exposition: "name{labels}" to its value.
std::map<std::string, std::string> samples(const std::string& text);

// The sample names of a unary method's started and handled counts and of its timing histogram.
std::string started(const std::string& method, const std::string& service = "trafficstats.ClientData");
std::string handled(const std::string& method, const std::string& code,
                    const std::string& service = "trafficstats.ClientData");
std::string timed(const std::string& method);
// The sample names of a unary method's request messages received and response messages sent.
std::string received(const std::string& method, const std::string& service = "trafficstats.ClientData");
std::string sent(const std::string& method, const std::string& service = "trafficstats.ClientData");

}  // namespace qm_test
