#pragma once
// A coroutine's wait in a FairLine: it resumes on its own executor once its units are granted,
// whichever thread gave them back. A wait whose coroutine is cancelled ends with
// boost::asio::error::operation_aborted, one whose deadline passes first with
// boost::asio::error::timed_out (both thrown as boost::system::system_error); either way it has
// left the line and holds nothing. The waiter's executor runs one handler at a time.

#include "quillmarsh/util/fair_line.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace quillmarsh::util {

// `units` of `line`, in the line's order; the caller's then, to give back with line.release().
boost::asio::awaitable<void> wait_for_units(const FairLine& line, std::size_t units,
                                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace quillmarsh::util
