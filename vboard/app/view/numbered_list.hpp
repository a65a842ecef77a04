// A list whose entries are numbered from 0 for the whole run and that drops its oldest entries
// when full: a reader goes on from the number of the next entry it wants and never reads an
// entry twice, however many have gone meanwhile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace vboard::view {

template <class T>
class NumberedList {
public:
    explicit NumberedList(std::size_t max_entries) : max_(max_entries) {}

    void push(T v) {
        entries_.push_back(std::move(v));
        while (entries_.size() > max_) {
            entries_.pop_front();
            ++base_;
        }
    }
    std::size_t begin_index() const { return base_; }
    std::size_t end_index() const { return base_ + entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const T& back() const { return entries_.back(); }
    const T& at(std::size_t index) const { return entries_[index - base_]; }
    // Appends entries from `from` on to `out` until it holds `max`; returns the number after the
    // last one appended (or the end).
    std::size_t read(std::size_t from, std::size_t max, std::vector<T>& out) const {
        std::size_t i = std::max(from, base_);
        for (; i < end_index() && out.size() < max; ++i) out.push_back(entries_[i - base_]);
        return i;
    }

private:
    std::size_t max_;
    std::deque<T> entries_;
    std::size_t base_ = 0;
};

}  // namespace vboard::view
