// BoundedLruCache<Value>: values by text key, the least recently used going
// first when the cache would hold more than its limits: at most maxEntries
// values, and at most maxCost in all of the costs their callers declared.
//
//   Put(key, value, cost)  stores value under key, replacing what was there,
//                          as the most recently used; then evicts from the
//                          least recently used end until both limits hold.
//                          A value whose cost alone is above maxCost is not
//                          stored (and what key held before is gone).
//   Find(key)              the value, made the most recently used; null when
//                          absent. The pointer is valid until the next Put,
//                          Erase or Clear.
//   Erase(key), Clear()    forget one value, or all.
//
// Every operation is O(1) on average (a hash map over a list). No lock: the
// owner guards a cache shared between threads.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace EMapi {

template <class Value>
class BoundedLruCache {
public:
    BoundedLruCache(std::size_t maxEntries, std::size_t maxCost)
        : maxEntries_(maxEntries), maxCost_(maxCost) {}

    void Put(const std::string& key, Value value, std::size_t cost) {
        Erase(key);
        if (cost > maxCost_ || maxEntries_ == 0) return;
        order_.push_front(Slot{key, std::move(value), cost});
        index_.emplace(key, order_.begin());
        cost_ += cost;
        while (order_.size() > maxEntries_ || cost_ > maxCost_) {
            const Slot& last = order_.back();
            cost_ -= last.cost;
            index_.erase(last.key);
            order_.pop_back();
        }
    }

    const Value* Find(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->value;
    }

    void Erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        cost_ -= it->second->cost;
        order_.erase(it->second);
        index_.erase(it);
    }

    void Clear() {
        index_.clear();
        order_.clear();
        cost_ = 0;
    }

    std::size_t Size() const { return order_.size(); }
    std::size_t Cost() const { return cost_; }

private:
    struct Slot {
        std::string key;
        Value value;
        std::size_t cost;
    };

    std::size_t maxEntries_;
    std::size_t maxCost_;
    std::size_t cost_ = 0;
    std::list<Slot> order_;  // most recently used first
    std::unordered_map<std::string, typename std::list<Slot>::iterator> index_;
};

}  // namespace EMapi
