#include "server/run_slots.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace quillmarsh::api::server {

RunSlots::RunSlots(std::size_t count, std::size_t for_idle)
    : count_(count), for_idle_(for_idle), free_(count), idle_free_(for_idle)
{}

std::shared_ptr<RunSlots::ConnectionLine> RunSlots::join(boost::asio::any_io_executor executor,
                                                         std::weak_ptr<RunSlotHolder> holder)
{
    return std::shared_ptr<ConnectionLine>(
        new ConnectionLine(shared_from_this(), std::move(executor), std::move(holder)));
}

std::size_t RunSlots::running() const
{
    std::lock_guard lock(mutex_);
    return count_ - free_ + for_idle_ - idle_free_;
}

std::size_t RunSlots::waiting_connections() const
{
    std::lock_guard lock(mutex_);
    return line_.size();
}

void RunSlots::leave_line(ConnectionLine& line)
{
    if (line.wanted_ > 0) {
        line_.erase(key_of(line));
    }
}

void RunSlots::enter_line(ConnectionLine& line)
{
    if (line.wanted_ > 0) {
        line_.insert(key_of(line));
    }
}

void RunSlots::grant(ConnectionLine& line, bool idle_slot)
{
    --line.wanted_;
    ++line.running_;
    line.running_in_idle_slot_ += idle_slot ? 1 : 0;
    // The grant is posted; should the connection be gone by then, its line has given back its
    // run slots, this one with them.
    boost::asio::post(line.executor_, [holder = line.holder_] {
        if (const auto connection = holder.lock()) {
            connection->run_slot_granted();
        }
    });
}

void RunSlots::hand_on()
{
    if (line_.empty()) {
        ++free_;
        return;
    }
    ConnectionLine& next = *std::get<ConnectionLine*>(*line_.begin());
    leave_line(next);
    grant(next, false);
    enter_line(next);
}

// The line is ordered by operations running first: those with none are at its head.
void RunSlots::hand_on_idle_slots()
{
    while (idle_free_ > 0 && !line_.empty()) {
        ConnectionLine& next = *std::get<ConnectionLine*>(*line_.begin());
        if (next.running_ > 0 || next.unread_) {
            return;
        }
        --idle_free_;
        leave_line(next);
        grant(next, true);
        enter_line(next);
    }
}

RunSlots::ConnectionLine::ConnectionLine(std::shared_ptr<server::RunSlots> slots, boost::asio::any_io_executor executor,
                                         std::weak_ptr<RunSlotHolder> holder)
    : slots_(std::move(slots)), executor_(std::move(executor)), holder_(std::move(holder))
{}

RunSlots::ConnectionLine::~ConnectionLine()
{
    std::lock_guard lock(slots_->mutex_);
    slots_->leave_line(*this);
    wanted_ = 0;
    slots_->idle_free_ += running_in_idle_slot_;
    for (running_ -= running_in_idle_slot_; running_ > 0; --running_) {
        slots_->hand_on();
    }
    slots_->hand_on_idle_slots();
}

bool RunSlots::ConnectionLine::take_or_queue()
{
    std::lock_guard lock(slots_->mutex_);
    // A free run slot means nobody is in line: whoever waits gets a run slot as soon as one frees.
    if (slots_->free_ > 0) {
        --slots_->free_;
        ++running_;
        return true;
    }
    if (running_ == 0 && !unread_ && slots_->idle_free_ > 0) {
        --slots_->idle_free_;
        ++running_;
        running_in_idle_slot_ = 1;
        return true;
    }
    if (wanted_ == 0) {
        in_line_since_ = slots_->arrivals_++;
    }
    slots_->leave_line(*this);
    ++wanted_;
    slots_->enter_line(*this);
    return false;
}

void RunSlots::ConnectionLine::give_back()
{
    std::lock_guard lock(slots_->mutex_);
    if (running_ == 0) {
        return;
    }
    slots_->leave_line(*this);
    --running_;
    const bool idle_slot = running_in_idle_slot_ > 0;
    running_in_idle_slot_ = 0;
    slots_->enter_line(*this);
    if (idle_slot) {
        ++slots_->idle_free_;
    } else {
        slots_->hand_on();
    }
    slots_->hand_on_idle_slots();
}

void RunSlots::ConnectionLine::withdraw()
{
    std::lock_guard lock(slots_->mutex_);
    if (wanted_ == 0) {
        return;
    }
    slots_->leave_line(*this);
    --wanted_;
    slots_->enter_line(*this);
}

void RunSlots::ConnectionLine::answers_unread(bool unread)
{
    std::lock_guard lock(slots_->mutex_);
    if (unread_ == unread) {
        return;
    }
    slots_->leave_line(*this);
    unread_ = unread;
    slots_->enter_line(*this);
    slots_->hand_on_idle_slots();
}

}  // namespace quillmarsh::api::server
