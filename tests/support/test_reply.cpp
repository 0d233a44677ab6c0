#include "support/test_reply.hpp"

#include <ostream>
#include <stdexcept>

namespace qm_test {

std::vector<std::string> texts(const Reply& reply)
{
    if (reply.kind != Reply::Kind::Array) {
        throw std::logic_error("the reply is no array");
    }
    std::vector<std::string> result;
    result.reserve(reply.elements.size());
    for (const auto& element : reply.elements) {
        result.push_back(element.text);
    }
    return result;
}

}  // namespace qm_test

namespace quillmarsh::redis {

void PrintTo(const Reply& reply, std::ostream* out)
{
    switch (reply.kind) {
        case Reply::Kind::String: *out << '"' << reply.text << '"'; break;
        case Reply::Kind::Status: *out << '+' << reply.text; break;
        case Reply::Kind::Error: *out << "(error) " << reply.text; break;
        case Reply::Kind::Integer: *out << "(integer) " << reply.integer; break;
        case Reply::Kind::Nil: *out << "(nil)"; break;
        case Reply::Kind::Array:
            *out << '[';
            for (std::size_t i = 0; i < reply.elements.size(); ++i) {
                if (i > 0) {
                    *out << ", ";
                }
                PrintTo(reply.elements[i], out);
            }
            *out << ']';
            break;
    }
}

}  // namespace quillmarsh::redis
