#pragma once
// The last word on a ranking's temporary union key. Once the union may have run, the key must not
// outlive the call without an expiry; a call that fails, is cancelled or passes its deadline before
// its delete step has gone through leaves a DEL behind it, sent by a coroutine of its own that the
// call's cancellation cannot reach and that gives up after cleanup_bound. The DEL is counted only
// for a union known to have run: a union refused or failed made no key to delete.

#include "queries/store_activity.hpp"

#include "quillmarsh/redis/store_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quillmarsh::api::queries {

class TempKeyCleanup {
public:
    // Long enough for a DEL on a loaded store; a stalled one cannot keep the call's slots longer.
    static constexpr std::chrono::seconds cleanup_bound{10};

    // `store` should carry the call's own slots, so that the DEL never waits behind other calls. A
    // DEL the store takes of a key made counts in `activity`. The DEL gives up after `bound`.
    TempKeyCleanup(boost::asio::any_io_executor executor, redis::StoreClient store, std::string key,
                   std::shared_ptr<StoreActivity> activity, std::chrono::steady_clock::duration bound = cleanup_bound);
    ~TempKeyCleanup();
    TempKeyCleanup(const TempKeyCleanup&) = delete;
    TempKeyCleanup& operator=(const TempKeyCleanup&) = delete;

    void arm() noexcept { armed_ = true; }      // the union is about to be sent
    void made() noexcept { made_ = true; }      // the union has answered: the key exists
    void disarm() noexcept { armed_ = false; }  // the key is deleted

private:
    boost::asio::any_io_executor executor_;
    redis::StoreClient store_;
    std::string key_;
    std::shared_ptr<StoreActivity> activity_;
    std::chrono::steady_clock::duration bound_;
    bool armed_ = false;
    bool made_ = false;
};

}  // namespace quillmarsh::api::queries
