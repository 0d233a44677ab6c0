#pragma once
// The working memory of a call that runs outside the front, in an account without bounds: for
// tests that call the operations directly.

#include "quillmarsh/util/memory_account.hpp"

#include <cstdint>
#include <memory>

namespace qm_test {

inline std::shared_ptr<quillmarsh::util::CallMemory> unbounded_call_memory()
{
    return std::make_shared<quillmarsh::util::MemoryAccount>(SIZE_MAX, SIZE_MAX)->open_call();
}

}  // namespace qm_test
