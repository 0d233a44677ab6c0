/*
 * Gives tests two views of a reply: texts() flattens one array level into strings for comparison,
 * and PrintTo() writes the whole tree by recursion.
 */
#include "support/test_reply.hpp"

#include <ostream>
#include <stdexcept>

namespace qm_test {

std::vector<std::string> TestReply::texts() const
{
    if (kind != Kind::Array) {
        throw std::logic_error("the reply is no array");
    }
    std::vector<std::string> result;
    result.reserve(elements.size());
    for (const auto& element : elements) {
        // Elements without text, such as integers and nested arrays, give "" as well, so positions
        // still match the reply.
        result.push_back(element.text);
    }
    return result;
}

void PrintTo(const TestReply& reply, std::ostream* out)
{
    switch (reply.kind) {
        case TestReply::Kind::String: *out << '"' << reply.text << '"'; break;
        case TestReply::Kind::Status: *out << '+' << reply.text; break;
        case TestReply::Kind::Error: *out << "(error) " << reply.text; break;
        case TestReply::Kind::Integer: *out << "(integer) " << reply.integer; break;
        case TestReply::Kind::Nil: *out << "(nil)"; break;
        // An array of the string a and the integer 3 prints as ["a", (integer) 3].
        case TestReply::Kind::Array:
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

}  // namespace qm_test
