#pragma once
// A Redis reply as plain data, copied out of hiredis's reader.

#include <cstdint>
#include <string>
#include <vector>

namespace quillmarsh::redis {

struct Reply {
    enum class Kind { String, Status, Error, Integer, Nil, Array };
    Kind kind = Kind::Nil;
    std::string text;             // String, Status, Error
    std::int64_t integer = 0;     // Integer
    std::vector<Reply> elements;  // Array
};

}  // namespace quillmarsh::redis
