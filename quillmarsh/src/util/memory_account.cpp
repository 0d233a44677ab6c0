#include "quillmarsh/util/memory_account.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::util {
namespace {

std::string mebibytes(std::size_t bytes)
{
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes % mib == 0) {
        return std::to_string(bytes / mib) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

// ---- CallMemory ------------------------------------------------------------------------------

CallMemory::CallMemory(std::shared_ptr<MemoryAccount> account) : account_(std::move(account)) {}

CallMemory::~CallMemory()
{
    account_->forget(this);
    account_->release_call(reported_.load(std::memory_order_relaxed));
}

// The account learns a call's growth in steps of report_step, so that calls folding many small
// elements do not all write the one shared counter for each; a call's own figure stays exact.
void CallMemory::report()
{
    const std::size_t now = held();
    std::size_t reported = reported_.load(std::memory_order_relaxed);
    while (now >= reported + report_step) {
        if (reported_.compare_exchange_weak(reported, now, std::memory_order_relaxed)) {
            account_->charge_call(*this, now - reported);
            return;
        }
    }
    while (reported > now) {
        if (reported_.compare_exchange_weak(reported, now, std::memory_order_relaxed)) {
            account_->release_call(reported - now);
            return;
        }
    }
}

void CallMemory::charge(std::size_t bytes)
{
    check();
    if (bytes == 0) {
        return;
    }
    if (held() + bytes > account_->call_cap()) {
        std::function<void()> hook;
        if (fail(MemoryAccount::cap_message(account_->call_cap()), hook)) {
            account_->failed_at_cap_.fetch_add(1, std::memory_order_relaxed);
            if (hook) {
                hook();
            }
        }
        check();
    }
    held_.fetch_add(bytes, std::memory_order_relaxed);
    report();
}

std::size_t CallMemory::room_under_cap() const noexcept
{
    const std::size_t now = held();
    return now >= account_->call_cap() ? 0 : account_->call_cap() - now;
}

void CallMemory::release(std::size_t bytes) noexcept
{
    const std::size_t given = std::min(bytes, held());
    held_.fetch_sub(given, std::memory_order_relaxed);
    report();
}

void CallMemory::resize(std::size_t previous, std::size_t bytes)
{
    if (bytes > previous) {
        charge(bytes - previous);
    } else {
        release(previous - bytes);
    }
}

std::string CallMemory::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

void CallMemory::check() const
{
    if (failed()) {
        throw MemoryExhausted(failure());
    }
}

void CallMemory::on_failure(std::function<void()> abort)
{
    {
        std::lock_guard lock(mutex_);
        if (!failed()) {
            abort_ = std::move(abort);
            return;
        }
    }
    if (abort) {
        abort();
    }
}

bool CallMemory::fail(std::string why, std::function<void()>& hook)
{
    std::lock_guard lock(mutex_);
    if (failed()) {
        return false;
    }
    failure_ = std::move(why);
    hook = std::exchange(abort_, {});
    failed_.store(true, std::memory_order_release);
    return true;
}

// ---- MemoryAccount ---------------------------------------------------------------------------

MemoryAccount::MemoryAccount(std::size_t budget, std::size_t call_cap) : budget_(budget), call_cap_(call_cap) {}

std::size_t MemoryAccount::room() const noexcept
{
    const std::size_t now = charged();
    return now >= budget_ ? 0 : budget_ - now;
}

void MemoryAccount::charge(std::size_t bytes) noexcept { put_on(bytes); }

void MemoryAccount::release(std::size_t bytes) noexcept { take_off(bytes); }

void MemoryAccount::take_off(std::size_t bytes) noexcept
{
    const std::size_t before = charged_.fetch_sub(bytes, std::memory_order_relaxed);
    if (before >= room_mark_ && before - bytes < room_mark_ && on_room_) {
        try {
            on_room_();
        } catch (...) {
            // No memory to post the wake-up: the waiting connections wait for the next release.
        }
    }
}

std::size_t MemoryAccount::put_on(std::size_t bytes) noexcept
{
    const std::size_t before = charged_.fetch_add(bytes, std::memory_order_relaxed);
    if (before < room_mark_ && before + bytes >= room_mark_ && on_spent_) {
        try {
            on_spent_();
        } catch (...) {
            // No memory to post the wake-up: the connections' next reports ask for the look.
        }
    }
    return before + bytes;
}

std::shared_ptr<CallMemory> MemoryAccount::open_call()
{
    std::shared_ptr<CallMemory> call(new CallMemory(shared_from_this()));
    std::lock_guard lock(mutex_);
    calls_.push_back(call.get());
    return call;
}

void MemoryAccount::charge_call(CallMemory& call, std::size_t bytes)
{
    calls_charged_.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t now = put_on(bytes);
    if (now > budget_ && fail_largest_while_over(&call)) {
        call.check();
    }
}

void MemoryAccount::release_call(std::size_t bytes) noexcept
{
    calls_charged_.fetch_sub(bytes, std::memory_order_relaxed);
    take_off(bytes);
}

void MemoryAccount::forget(CallMemory* call) noexcept
{
    std::lock_guard lock(mutex_);
    std::erase(calls_, call);
}

bool MemoryAccount::fail_largest_while_over(const CallMemory* charging)
{
    std::vector<std::function<void()>> hooks;
    bool charging_failed = false;
    {
        std::lock_guard lock(mutex_);
        // What failed calls still hold is on its way back: it does not count against the others.
        std::size_t leaving = 0;
        for (const CallMemory* call : calls_) {
            if (call->failed()) {
                leaving += call->held();
            }
        }
        while (charged() > budget_ + leaving) {
            CallMemory* largest = nullptr;
            for (CallMemory* call : calls_) {
                if (!call->failed() && (largest == nullptr || call->held() > largest->held())) {
                    largest = call;
                }
            }
            if (largest == nullptr || largest->held() == 0) {
                break;  // the connections' buffers fill the budget: theirs to reclaim
            }
            std::function<void()> hook;
            if (largest->fail(budget_message(budget_), hook)) {
                failed_for_budget_.fetch_add(1, std::memory_order_relaxed);
                if (hook) {
                    hooks.push_back(std::move(hook));
                }
            }
            leaving += largest->held();
            charging_failed = charging_failed || largest == charging;
        }
    }
    for (auto& hook : hooks) {
        hook();
    }
    return charging_failed;
}

std::string MemoryAccount::cap_message(std::size_t cap)
{
    return "Memory limit exceeded: the call's working memory passed its limit of " + mebibytes(cap);
}

std::string MemoryAccount::budget_message(std::size_t budget)
{
    return "Memory limit exceeded: the server's memory budget of " + mebibytes(budget)
           + " is spent and this call held the most";
}

}  // namespace quillmarsh::util
