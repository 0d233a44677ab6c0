#pragma once
// A Redis command in the protocol's request form (an array of bulk strings), written into a buffer
// its owner keeps: a connection formats one command after another into the same capacity.

#include <string>
#include <vector>

namespace quillmarsh::redis {

// Replaces the contents of `out` with `args` as one request: "*<count>\r\n", then "$<length>\r\n",
// the argument's bytes and "\r\n" for each argument. Arguments may hold any bytes.
void format_command(const std::vector<std::string>& args, std::string& out);

}  // namespace quillmarsh::redis
