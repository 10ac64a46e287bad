/*
 * Stores metric values in atomics and writes them out in the Prometheus text format. A registry
 * owns its families and a family owns its series, both through pointers, so the references handed
 * out stay valid as more are added. Updating a value takes no lock; looking up a series takes the
 * family's mutex, and Expose holds the registry's mutex and then each family's in turn.
 */
#include "service/metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace service::metrics {

uint64_t AtomicDouble::Bits(double d) { return std::bit_cast<uint64_t>(d); }

void AtomicDouble::Add(double d) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads `old` with the current bits, so the sum is worked out again from the
  // fresh value and no addition is lost.
  while (!bits_.compare_exchange_weak(old, Bits(std::bit_cast<double>(old) + d), std::memory_order_relaxed)) {
  }
}

double AtomicDouble::Get() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

// Observe searches by bisection, so the bounds are sorted and stripped of duplicates here: {1,
// 0.5, 1} becomes {0.5, 1}. The extra slot counts values above the last bound, and make_unique
// starts the counts at 0.
Histogram::Histogram(const std::vector<double>& bounds) : bounds_(bounds) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // Finds the first bound not below v, so a bound includes its own value, as "le" requires. With
  // bounds {0.1, 0.25}, 0.1 goes to slot 0, 0.2 to slot 1 and 0.3 to slot 2, the +Inf slot.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
}

// Slots hold separate counts and are summed only here: {2, 0, 1} gives {2, 2, 3}. Observations may
// land during the loop, but the running total keeps the result from ever decreasing.
std::vector<uint64_t> Histogram::Cumulative() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

template <typename T>
std::unique_ptr<T> Family<T>::Make() const {
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_unique<Histogram>(bounds_);
  } else {
    return std::make_unique<T>();
  }
}

template <typename T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(labels_.size());
  for (auto v : values) key.emplace_back(v);
  // Brings the key to one value per label name: missing values become empty and surplus ones are
  // cut. LabelText relies on this when it indexes values by name.
  key.resize(labels_.size());
  std::lock_guard lk(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) return *it->second;
  // Series that exist were returned above and go on counting. Once there are 64, new label sets
  // share a single series with each label set to "other", so a family holds at most 65.
  if (series_.size() >= kMaxSeriesPerFamily) {
    // Bounded: fold every label into "other".
    std::fill(key.begin(), key.end(), std::string("other"));
    it = series_.find(key);
    if (it != series_.end()) return *it->second;
  }
  auto& slot = series_[key];
  slot = Make();
  return *slot;
}

// The lock is held while `f` runs, so `f` must not call With or Each on the same family: the mutex
// is not recursive.
template <typename T>
void Family<T>::Each(const std::function<void(const std::vector<std::string>&, const T&)>& f) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : series_) f(k, *v);
}

// The template bodies are in this source file, so the types used elsewhere have to be instantiated
// here; a Family of another type would not link.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Help text is not quoted in the format, so unlike in label values a double quote stays as it is.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers are printed as integers, so 3.0 gives "3". Below 1e15 a double holds them
  // exactly and they fit int64_t; larger values and fractions such as 0.25 use fmt's shortest
  // form.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

namespace {

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    default: return "histogram";
  }
}

// {a="x",b="y"} with an optional extra pair (le) at the end; empty when there is nothing.
std::string LabelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", names[i], EscapeLabelValue(values[i]));
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  if (!out.empty()) out += "}";
  return out;
}

void Header(std::string& out, const std::string& name, const std::string& help, Type type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, TypeName(type));
}

}  // namespace

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->type = Type::kCounter;
  e->counter = std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labels));
  // Taken before the entry is moved into the list; the move passes on ownership but leaves the
  // family at its address.
  auto& ref = *e->counter;
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  return ref;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->type = Type::kGauge;
  e->gauge = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labels));
  auto& ref = *e->gauge;
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  return ref;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labels) {
  auto e = std::make_unique<Entry>();
  e->type = Type::kHistogram;
  e->histogram =
      std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labels), std::move(bounds));
  auto& ref = *e->histogram;
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
  return ref;
}

// `read` runs inside Expose with the registry locked, so it must not add to or expose the same
// registry.
void Registry::AddCallback(std::string name, std::string help, Type type, std::function<std::vector<Sample>()> read) {
  auto e = std::make_unique<Entry>();
  e->type = type;
  e->name = std::move(name);
  e->help = std::move(help);
  e->read = std::move(read);
  std::lock_guard lk(mu_);
  entries_.push_back(std::move(e));
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    // An entry has one of four forms: a callback with its own name and help, or one family pointer
    // that carries them.
    if (e->read) {
      Header(out, e->name, e->help, e->type);
      for (const auto& s : e->read()) {
        std::vector<std::string> names, values;
        for (const auto& [n, v] : s.labels) {
          names.push_back(n);
          values.push_back(v);
        }
        out += fmt::format("{}{} {}\n", e->name, LabelText(names, values), FormatValue(s.value));
      }
    } else if (e->counter) {
      const auto& f = *e->counter;
      Header(out, f.Name(), f.Help(), Type::kCounter);
      f.Each([&](const std::vector<std::string>& values, const Counter& c) {
        out += fmt::format("{}{} {}\n", f.Name(), LabelText(f.Labels(), values), FormatValue(c.Value()));
      });
    } else if (e->gauge) {
      const auto& f = *e->gauge;
      Header(out, f.Name(), f.Help(), Type::kGauge);
      f.Each([&](const std::vector<std::string>& values, const Gauge& g) {
        out += fmt::format("{}{} {}\n", f.Name(), LabelText(f.Labels(), values), FormatValue(g.Value()));
      });
    } else if (e->histogram) {
      const auto& f = *e->histogram;
      Header(out, f.Name(), f.Help(), Type::kHistogram);
      f.Each([&](const std::vector<std::string>& values, const Histogram& h) {
        auto cumulative = h.Cumulative();
        const auto& bounds = h.Bounds();
        // Each bound gives a line with its "le" label, followed by +Inf. The count line reuses the
        // +Inf total from the same snapshot, so the two agree even while observations arrive; the
        // sum is read separately.
        for (size_t i = 0; i < bounds.size(); ++i) {
          out += fmt::format("{}_bucket{} {}\n", f.Name(), LabelText(f.Labels(), values, "le", FormatValue(bounds[i])),
                             cumulative[i]);
        }
        out +=
            fmt::format("{}_bucket{} {}\n", f.Name(), LabelText(f.Labels(), values, "le", "+Inf"), cumulative.back());
        out += fmt::format("{}_sum{} {}\n", f.Name(), LabelText(f.Labels(), values), FormatValue(h.Sum()));
        out += fmt::format("{}_count{} {}\n", f.Name(), LabelText(f.Labels(), values), cumulative.back());
      });
    }
  }
  return out;
}

}  // namespace service::metrics
