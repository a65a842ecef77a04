/*
 * Hands text and commands between two sides under one mutex, with one condition variable per
 * direction. publish() bumps a version and wakes the readers blocked in wait_newer(), while post()
 * queues a command and wakes the side blocked in wait_for_command(). close() is final: it sets a
 * flag that both waits check, and that makes post() refuse from then on.
 */
#include "web/web_channel.hpp"

namespace vboard::web {

void WebChannel::publish(std::string state, std::vector<std::string> points, std::vector<std::string> marks) {
    // The string is built before the lock is taken. Readers share it by pointer, so one still
    // sending the old state keeps it alive after the swap.
    auto text = std::make_shared<const std::string>(std::move(state));
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(text);
        ++version_;
        for (auto& p : points) points_.push(std::move(p));
        for (auto& m : marks) marks_.push(std::move(m));
    }
    updated_.notify_all();
}

std::vector<Command> WebChannel::take_commands() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
}

void WebChannel::wait_for_command(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    commanded_.wait_for(lock, timeout, [this] { return !commands_.empty() || closed_; });
}

void WebChannel::add_event_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    // The 1 is for the newline. A line that does not fit is dropped whole, so the log never ends
    // in half a line.
    if (event_log_.size() + line.size() + 1 > kMaxEventLogBytes) {
        event_log_truncated_ = true;
        return;
    }
    event_log_ += line;
    event_log_ += '\n';
}

void WebChannel::close() {
    std::vector<Command> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Taken out under the lock but failed outside it, so waking a waiter never happens with
        // the mutex held.
        dropped = std::exchange(commands_, {});
    }
    // Whoever waits for a dropped command learns at once that it will not be carried out.
    for (Command& c : dropped)
        if (c.done) c.done->set_exception(std::make_exception_ptr(std::runtime_error("the board has stopped")));
    updated_.notify_all();
    commanded_.notify_all();
}

bool WebChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool WebChannel::post(Command c) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || commands_.size() >= kMaxQueuedCommands) return false;
        commands_.push_back(std::move(c));
    }
    commanded_.notify_one();
    return true;
}

bool WebChannel::post_and_wait(Command c, std::chrono::milliseconds timeout) {
    c.done = std::make_shared<std::promise<void>>();
    std::future<void> f = c.done->get_future();
    if (!post(std::move(c))) return false;
    // After a timeout the command stays queued and may still be carried out, so false does not
    // mean it never runs.
    if (f.wait_for(timeout) != std::future_status::ready) return false;
    try {
        f.get();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

WebChannel::Update WebChannel::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Compares for difference, so a caller whose version is already out of date returns at once.
    updated_.wait_for(lock, timeout, [&] { return version_ != seen || closed_; });
    return {version_, state_};
}

WebChannel::Update WebChannel::latest() const {
    std::lock_guard lock(mutex_);
    return {version_, state_};
}

std::size_t WebChannel::read_points(std::size_t from, std::size_t max, std::vector<std::string>& out) const {
    std::lock_guard lock(mutex_);
    return points_.read(from, max, out);
}

std::size_t WebChannel::read_marks(std::size_t from, std::size_t max, std::vector<std::string>& out) const {
    std::lock_guard lock(mutex_);
    return marks_.read(from, max, out);
}

std::string WebChannel::read_event_log(std::size_t offset, std::size_t max) const {
    std::lock_guard lock(mutex_);
    if (offset >= event_log_.size()) return {};
    return event_log_.substr(offset, max);
}

std::size_t WebChannel::event_log_size() const {
    std::lock_guard lock(mutex_);
    return event_log_.size();
}

bool WebChannel::event_log_truncated() const {
    std::lock_guard lock(mutex_);
    return event_log_truncated_;
}

}  // namespace vboard::web
