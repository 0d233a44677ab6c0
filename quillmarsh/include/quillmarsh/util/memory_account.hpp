#pragma once
// One account of the memory that peers and Redis make the process hold: connections charge their
// buffers, each running call charges its working memory (Redis replies as they arrive, tallies,
// the response being built and encoded) as it grows. One budget for all of it. A call whose
// working memory passes its own cap fails; when calls would take the account past the budget, the
// call holding the most fails, so that the others go on. A failed call learns it at its next
// charge, and at once through the abort hook its owner sets (the owner cancels its work).
//
// Standard library only: the server's layers and the store access all charge it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmarsh::util {

// A call failed for memory: its own cap, or the process budget with this call holding the most.
// The service answers it with status 8 (RESOURCE_EXHAUSTED) and its message.
class MemoryExhausted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemoryAccount;

// One call's working memory. Charged and released by the call's own thread of work; the account
// may fail it from another thread. Whatever it still holds goes back when it is destroyed.
class CallMemory {
public:
    ~CallMemory();
    CallMemory(const CallMemory&) = delete;
    CallMemory& operator=(const CallMemory&) = delete;

    // Adds `bytes`. Throws MemoryExhausted when the call has failed already, when it would pass
    // its cap, or when it is the call holding the most while the account would pass its budget
    // (if another call holds more, that one fails instead and this charge stands).
    void charge(std::size_t bytes);
    // Gives back `bytes` (at most what is held). Never throws.
    void release(std::size_t bytes) noexcept;
    // Charges or releases the difference so that the call holds `bytes` of this kind: for a
    // buffer whose size is known after each step. `previous` is what was held of it before.
    void resize(std::size_t previous, std::size_t bytes);

    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    // What the call may still charge before it passes its cap.
    std::size_t room_under_cap() const noexcept;

    // The account's figure for a call lags its own by less than this.
    static constexpr std::size_t report_step = 64 * 1024;

    // Whether the account failed the call, and why (empty while it has not).
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    std::string failure() const;
    // Throws MemoryExhausted when the call has failed.
    void check() const;

    // Run once, on the thread that fails the call, when the account fails it; run at once when
    // the call failed already. Must only post work: it may run under another call's charge().
    void on_failure(std::function<void()> abort);

private:
    friend class MemoryAccount;
    explicit CallMemory(std::shared_ptr<MemoryAccount> account);
    // Marks the call failed with `why`; true when it was not failed before. The hook is returned
    // for the caller to run outside the account's lock.
    bool fail(std::string why, std::function<void()>& hook);
    // Brings the account's figure for this call to within report_step of held(). May fail a call.
    void report();

    std::shared_ptr<MemoryAccount> account_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> reported_{0};  // what the account counts for this call
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;  // guards the two below
    std::string failure_;
    std::function<void()> abort_;
};

class MemoryAccount : public std::enable_shared_from_this<MemoryAccount> {
public:
    // `budget`: all charges together; `call_cap`: one call's working memory. Must be owned by a shared_ptr.
    MemoryAccount(std::size_t budget, std::size_t call_cap);

    std::size_t budget() const noexcept { return budget_; }
    std::size_t call_cap() const noexcept { return call_cap_; }

    // Everything charged now: connections' buffers and calls' working memory.
    std::size_t charged() const noexcept { return charged_.load(std::memory_order_relaxed); }
    // The part of charged() that running calls hold.
    std::size_t calls_charged() const noexcept { return calls_charged_.load(std::memory_order_relaxed); }
    // No room left: no new call should start (but for the caller's reserve).
    bool spent() const noexcept { return charged() >= budget_; }
    // Room left before the budget, 0 when spent.
    std::size_t room() const noexcept;

    // Bytes that belong to no call (a connection's buffers): charged as they are, never refused.
    // The owner of the connections decides whom to disconnect when they fill the budget.
    void charge(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept;

    // A running call's working memory, registered so that the account can fail it.
    std::shared_ptr<CallMemory> open_call();

    // Run, on the releasing thread, each time a release brings what is charged from at least
    // `mark` to below it: whoever holds work back until there is room is woken by it, not by
    // polling. Set once, before the account is shared; must only post work.
    void on_room(std::size_t mark, std::function<void()> wake)
    {
        room_mark_ = mark;
        on_room_ = std::move(wake);
    }
    // Run, on the charging thread, each time a charge brings what is charged from below the
    // on_room mark to at least it: whoever takes room back looks then, not by polling. Set once,
    // before the account is shared; must only post work.
    void on_spent(std::function<void()> wake) { on_spent_ = std::move(wake); }

    // Calls failed since the start: for their own cap, and for the budget.
    std::size_t calls_failed_at_cap() const noexcept { return failed_at_cap_.load(std::memory_order_relaxed); }
    std::size_t calls_failed_for_budget() const noexcept { return failed_for_budget_.load(std::memory_order_relaxed); }

    // The messages of the two failures.
    static std::string cap_message(std::size_t cap);
    static std::string budget_message(std::size_t budget);

private:
    friend class CallMemory;
    void charge_call(CallMemory& call, std::size_t bytes);
    void release_call(std::size_t bytes) noexcept;
    void forget(CallMemory* call) noexcept;
    // Takes `bytes` off the whole; wakes on_room when that takes it below the mark.
    void take_off(std::size_t bytes) noexcept;
    // Adds `bytes` to the whole; wakes on_spent when that takes it to the mark. Returns the new whole.
    std::size_t put_on(std::size_t bytes) noexcept;
    // While the calls that have not failed would take the account past the budget, fails the one
    // of them holding the most. Returns whether `charging` is among those failed.
    bool fail_largest_while_over(const CallMemory* charging);

    const std::size_t budget_;
    const std::size_t call_cap_;
    std::atomic<std::size_t> charged_{0};
    std::atomic<std::size_t> calls_charged_{0};
    std::atomic<std::size_t> failed_at_cap_{0};
    std::atomic<std::size_t> failed_for_budget_{0};
    std::size_t room_mark_ = 0;
    std::function<void()> on_room_;
    std::function<void()> on_spent_;
    std::mutex mutex_;  // guards calls_
    std::vector<CallMemory*> calls_;
};

}  // namespace quillmarsh::util
