#include "server/operation_places.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace quillmarsh::api::server {

OperationPlaces::OperationPlaces(std::size_t count, std::size_t for_idle)
    : count_(count), for_idle_(for_idle), free_(count), idle_free_(for_idle)
{}

std::shared_ptr<OperationPlaces::Line> OperationPlaces::join(boost::asio::any_io_executor executor,
                                                             std::weak_ptr<PlaceHolder> holder)
{
    return std::shared_ptr<Line>(new Line(shared_from_this(), std::move(executor), std::move(holder)));
}

std::size_t OperationPlaces::running() const
{
    std::lock_guard lock(mutex_);
    return count_ - free_ + for_idle_ - idle_free_;
}

// Counts connections, not operations: a line wanting five places is one entry.
std::size_t OperationPlaces::waiting_connections() const
{
    std::lock_guard lock(mutex_);
    return line_.size();
}

// Must run while the counts are still those the line was entered with, or the key built here would
// not match the stored one.
void OperationPlaces::leave_line(Line& line)
{
    if (line.wanted_ > 0) {
        line_.erase(key_of(line));
    }
}

void OperationPlaces::enter_line(Line& line)
{
    if (line.wanted_ > 0) {
        line_.insert(key_of(line));
    }
}

void OperationPlaces::grant(Line& line, bool idle_place)
{
    --line.wanted_;
    ++line.running_;
    line.running_in_idle_place_ += idle_place ? 1 : 0;
    // The grant is posted; should the connection be gone by then, its line has given back its
    // places, this one with them.
    boost::asio::post(line.executor_, [holder = line.holder_] {
        if (const auto connection = holder.lock()) {
            connection->place_granted();
        }
    });
}

void OperationPlaces::hand_on()
{
    if (line_.empty()) {
        ++free_;
        return;
    }
    Line& next = *std::get<Line*>(*line_.begin());
    leave_line(next);
    grant(next, false);
    enter_line(next);
}

// The line is ordered by operations running first: those with none are at its head.
void OperationPlaces::hand_on_idle_places()
{
    while (idle_free_ > 0 && !line_.empty()) {
        Line& next = *std::get<Line*>(*line_.begin());
        if (next.running_ > 0) {
            return;
        }
        --idle_free_;
        leave_line(next);
        grant(next, true);
        enter_line(next);
    }
}

OperationPlaces::Line::Line(std::shared_ptr<server::OperationPlaces> places, boost::asio::any_io_executor executor,
                            std::weak_ptr<PlaceHolder> holder)
    : places_(std::move(places)), executor_(std::move(executor)), holder_(std::move(holder))
{}

OperationPlaces::Line::~Line()
{
    std::lock_guard lock(places_->mutex_);
    places_->leave_line(*this);
    wanted_ = 0;
    places_->idle_free_ += running_in_idle_place_;
    for (running_ -= running_in_idle_place_; running_ > 0; --running_) {
        places_->hand_on();
    }
    places_->hand_on_idle_places();
}

bool OperationPlaces::Line::take_or_queue()
{
    std::lock_guard lock(places_->mutex_);
    // A free place means nobody is in line: whoever waits gets a place as soon as one frees.
    if (places_->free_ > 0) {
        --places_->free_;
        ++running_;
        return true;
    }
    if (running_ == 0 && places_->idle_free_ > 0) {
        --places_->idle_free_;
        ++running_;
        running_in_idle_place_ = 1;
        return true;
    }
    if (wanted_ == 0) {
        in_line_since_ = places_->arrivals_++;
    }
    places_->leave_line(*this);
    ++wanted_;
    places_->enter_line(*this);
    return false;
}

void OperationPlaces::Line::give_back()
{
    std::lock_guard lock(places_->mutex_);
    if (running_ == 0) {
        return;
    }
    places_->leave_line(*this);
    --running_;
    const bool idle_place = running_in_idle_place_ > 0;
    running_in_idle_place_ = 0;
    places_->enter_line(*this);
    if (idle_place) {
        ++places_->idle_free_;
    } else {
        places_->hand_on();
    }
    places_->hand_on_idle_places();
}

void OperationPlaces::Line::withdraw()
{
    std::lock_guard lock(places_->mutex_);
    // Nothing is left to withdraw once the last wanted place was granted; that place stays counted
    // as running until give_back().
    if (wanted_ == 0) {
        return;
    }
    places_->leave_line(*this);
    --wanted_;
    places_->enter_line(*this);
}

}  // namespace quillmarsh::api::server
