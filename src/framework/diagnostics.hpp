#pragma once
// Named measurements with a bounded history (for frame rate and step rate displays).

#include <deque>
#include <map>
#include <optional>
#include <string>

namespace framework {

class Diagnostics {
 public:
  void add(const std::string& name, std::size_t history = 20) {
    series_.try_emplace(name, Series{history, {}});
  }
  bool contains(const std::string& name) const { return series_.contains(name); }
  // Measurements of unregistered diagnostics are dropped.
  void measure(const std::string& name, double value) {
    const auto it = series_.find(name);
    if (it == series_.end()) return;
    auto& s = it->second;
    s.values.push_back(value);
    while (s.values.size() > s.history) s.values.pop_front();
  }
  std::optional<double> value(const std::string& name) const {
    const auto it = series_.find(name);
    if (it == series_.end() || it->second.values.empty()) return std::nullopt;
    return it->second.values.back();
  }
  std::optional<double> average(const std::string& name) const {
    const auto it = series_.find(name);
    if (it == series_.end() || it->second.values.empty()) return std::nullopt;
    double sum = 0;
    for (double v : it->second.values) sum += v;
    return sum / static_cast<double>(it->second.values.size());
  }
  std::size_t count(const std::string& name) const {
    const auto it = series_.find(name);
    return it == series_.end() ? 0 : it->second.values.size();
  }

 private:
  struct Series {
    std::size_t history;
    std::deque<double> values;
  };
  std::map<std::string, Series> series_;
};

}  // namespace framework
