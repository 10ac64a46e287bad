#pragma once
// Counters, gauges and histograms with bounded label sets, and their Prometheus text exposition.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service::metrics {

// A double kept in an atomic word; Add is a compare-and-swap loop.
class AtomicDouble {
 public:
  void Add(double d);
  void Set(double d) { bits_.store(Bits(d), std::memory_order_relaxed); }
  double Get() const;

 private:
  static uint64_t Bits(double d);
  std::atomic<uint64_t> bits_{0};
};

class Counter {
 public:
  void Inc(double n = 1) { value_.Add(n); }
  double Value() const { return value_.Get(); }

 private:
  AtomicDouble value_;
};

class Gauge {
 public:
  void Set(double v) { value_.Set(v); }
  void Add(double d) { value_.Add(d); }
  double Value() const { return value_.Get(); }

 private:
  AtomicDouble value_;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);
  // Cumulative counts per bound, then the +Inf count.
  std::vector<uint64_t> Cumulative() const;
  double Sum() const { return sum_.Get(); }
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, plus +Inf
  AtomicDouble sum_;
};

enum class Type { kCounter, kGauge, kHistogram };

// Label values beyond this many series per family are folded into the value "other".
inline constexpr size_t kMaxSeriesPerFamily = 64;

// One metric name with its help text, label names and series.
template <typename T>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds = {})
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {}

  // The series for these label values (as many as label names); made on first use.
  T& With(std::initializer_list<std::string_view> values);
  // The series without labels.
  T& Get() { return With({}); }

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& Labels() const { return labels_; }
  // Visits every series in label order.
  void Each(const std::function<void(const std::vector<std::string>&, const T&)>& f) const;

 private:
  std::unique_ptr<T> Make() const;

  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> series_;
};

// A sample read at exposition time.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {});
  // A family whose samples are read by `read` when the exposition is written.
  void AddCallback(std::string name, std::string help, Type type, std::function<std::vector<Sample>()> read);

  // The Prometheus text exposition format (version 0.0.4).
  std::string Expose() const;

 private:
  struct Entry {
    Type type;
    std::unique_ptr<Family<Counter>> counter;
    std::unique_ptr<Family<Gauge>> gauge;
    std::unique_ptr<Family<Histogram>> histogram;
    std::string name, help;
    std::function<std::vector<Sample>()> read;
  };
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Text helpers of the exposition format.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
std::string FormatValue(double v);

// Buckets in seconds for request and job durations.
std::vector<double> DurationBuckets();

}  // namespace service::metrics
