#pragma once
// A reply of the fixture's own synchronous Redis connection, as plain data that is easy to assert on.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qm_test {

struct TestReply {
    enum class Kind { String, Status, Error, Integer, Nil, Array };
    Kind kind = Kind::Nil;
    std::string text;                 // String, Status, Error
    std::int64_t integer = 0;         // Integer
    std::vector<TestReply> elements;  // Array

    bool is_error() const { return kind == Kind::Error; }
    bool is_nil() const { return kind == Kind::Nil; }
    // The texts of an array's elements (nil elements give ""); throws for a reply that is no array.
    std::vector<std::string> texts() const;

    friend bool operator==(const TestReply&, const TestReply&) = default;
};

// Lets GoogleTest print a reply in a failure message.
void PrintTo(const TestReply& reply, std::ostream* out);

}  // namespace qm_test
