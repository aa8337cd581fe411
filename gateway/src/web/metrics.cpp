/*
 * Builds every metric family /metrics reports from one Snapshot, in the order MetricsText writes
 * them. Gateway and broker families come first; the per-line families are created empty and filled
 * in one pass over s.lines; the doors' own families follow as the doors describe them; the
 * journal's families come last and only when s.store is set. A family that gets no samples, such
 * as the station ages when no station has answered, is dropped by MetricsText.
 */
#include "web/metrics.h"

#include <map>
#include <tuple>

#include "melbax/address.h"
#include "melbax/outcome.h"

namespace gateway::web {
namespace {

MetricFamily Family(std::string name, std::string help, std::string type) {
  return {std::move(name), std::move(help), std::move(type), {}};
}

// suffix stays empty except for a histogram's _bucket, _sum and _count series.
void Add(MetricFamily& f, Labels labels, double value,
         std::string suffix = "") {
  f.samples.push_back({std::move(suffix), std::move(labels), value});
}

double Count(uint64_t n) { return static_cast<double>(n); }

}  // namespace

std::vector<MetricFamily> Metrics(const Snapshot& s) {
  auto info = Family("kaviros_gateway_info",
                     "The gateway's name and topic profile.", "gauge");
  Add(info, {{"gateway", s.gateway}, {"profile", s.profile}}, 1);
  auto connected = Family("kaviros_mqtt_connected",
                          "1 while connected to the broker.", "gauge");
  Add(connected, {}, s.connected ? 1 : 0);
  auto reconnects =
      Family("kaviros_mqtt_reconnects_total",
             "Connections to the broker after the first.", "counter");
  // connects counts the first connection too: 3 connections give 2 reconnects, and the guard keeps
  // 0 from wrapping to a huge unsigned value.
  Add(reconnects, {}, Count(s.connects > 0 ? s.connects - 1 : 0));

  auto transactions = Family("kaviros_line_transactions_total",
                             "Commands on the line: reads, writes and "
                             "read-backs.",
                             "counter");
  auto failures = Family("kaviros_line_failures_total",
                         "Commands on the line that failed.", "counter");
  auto retries =
      Family("kaviros_line_retries_total",
             "Requests the driver sent again within a command.", "counter");
  auto times = Family("kaviros_line_transaction_seconds",
                      "How long a command on the line took.", "histogram");
  auto published = Family("kaviros_values_published_total",
                          "Values the broker acknowledged (QoS 1) or that were "
                          "written to its socket (QoS 0).",
                          "counter");
  auto queue = Family("kaviros_line_write_queue_depth",
                      "Write requests waiting on the line.", "gauge");
  auto available =
      Family("kaviros_station_available",
             "1 when the station's last read was answered.", "gauge");
  auto since = Family("kaviros_station_last_good_reply_age_seconds",
                      "Time since the station last answered a read.", "gauge");
  // The time itself survives a gap between scrapes: an alert on
  // time() - it needs no sample from the moment the station fell silent.
  auto at =
      Family("kaviros_station_last_good_reply_timestamp_seconds",
             "When the station last answered a read (Unix time).", "gauge");
  auto writes = Family("kaviros_writes_total",
                       "Write requests answered, by outcome (the cause of "
                       "a failure, ok for a verified write).",
                       "counter");
  for (const LineView& line : s.lines) {
    const Labels l{{"line", line.name}};
    const LineCounters& c = line.counters;
    Add(transactions, l, Count(c.transactions));
    Add(failures, l, Count(c.failures));
    Add(retries, l, Count(c.retries));
    // c.times holds a count per bucket, but Prometheus buckets are cumulative, so each le gets the
    // running sum. With three bounds and times {2, 5, 1, 0} the series read 2, 7, 8 and 8 at +Inf,
    // and _count is 8; the entry past the bounds is the one labelled +Inf.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < c.times.size(); ++b) {
      cumulative += c.times[b];
      const std::string le =
          b < kTimeBuckets.size() ? MetricValue(kTimeBuckets[b]) : "+Inf";
      Add(times, {{"line", line.name}, {"le", le}}, Count(cumulative),
          "_bucket");
    }
    Add(times, l, c.seconds, "_sum");
    // _count is the last running sum, the total over all buckets.
    Add(times, l, Count(cumulative), "_count");
    Add(published, l, Count(c.values));
    Add(queue, l, Count(line.writesWaiting));
    for (const StationView& st : line.stations) {
      const Labels ls{{"line", line.name},
                      {"station", melbax::StationText(st.station)}};
      // 1 only when the station is known and its last read was answered.
      Add(available, ls, st.known && st.answered ? 1 : 0);
      // A station that never answered gets neither an age nor a timestamp sample.
      if (st.lastGood) {
        // The age is s.now minus the last good reply, in seconds; both must come from the same
        // clock.
        Add(since, ls,
            std::chrono::duration<double>(s.now - *st.lastGood).count());
        Add(at, ls,
            std::chrono::duration<double>(st.lastGood->time_since_epoch())
                .count());
      }
    }
    // Every outcome from the start, at 0: rate() and increase() see the
    // first of each, and an alert on one has a series to watch.
    std::map<std::string, uint64_t> outcomes;
    // Every integer from 0 up to kPortLost is cast to a Cause and named, so each cause starts at
    // 0; the map orders the series by name.
    for (int c = 0; c <= static_cast<int>(melbax::Cause::kPortLost); ++c) {
      outcomes[melbax::CauseName(static_cast<melbax::Cause>(c))] = 0;
    }
    if (const auto found = s.writes.find(line.name); found != s.writes.end()) {
      // Counts from s.writes replace the zeros; an outcome that is not a cause name, such as the
      // ok of a verified write, is added when it appears.
      for (const auto& [outcome, n] : found->second) outcomes[outcome] = n;
    }
    for (const auto& [outcome, n] : outcomes) {
      Add(writes, {{"line", line.name}, {"outcome", outcome}}, Count(n));
    }
  }
  std::vector<MetricFamily> families{
      info,      connected, reconnects, transactions, failures, retries, times,
      published, queue,     available,  since,        at,       writes};
  // The other doors name their own counters.
  for (const DoorMetric& metric : s.doors) {
    auto family = Family(metric.name, metric.help, metric.type);
    // Door samples carry no suffix.
    for (const auto& [labels, value] : metric.samples) {
      Add(family, labels, value);
    }
    families.push_back(std::move(family));
  }
  // Without a journal its families are absent, not reported as zero.
  if (!s.store) return families;
  const store::StoreStats& st = *s.store;
  // Each journal statistic becomes its own family with one unlabelled sample.
  for (auto [name, help, type, value] : std::initializer_list<
           std::tuple<const char*, const char*, const char*, double>>{
           {"kaviros_store_bytes", "Bytes of the journal's files on disk.",
            "gauge", Count(st.bytes)},
           {"kaviros_store_values",
            "Values in the journal the broker has not acknowledged.", "gauge",
            Count(st.values)},
           {"kaviros_store_oldest_age_seconds",
            "Age of the oldest value waiting in the journal (0 when none).",
            "gauge", st.oldestAgeS},
           {"kaviros_store_replayed_total",
            "Stored values sent again after a reconnect.", "counter",
            Count(st.replayed)},
           {"kaviros_store_evicted_total",
            "Values dropped at the journal's bounds before the broker had "
            "them.",
            "counter", Count(st.evicted)},
           {"kaviros_store_corrupt_records_total",
            "Records lost to a damaged journal file.", "counter",
            Count(st.corrupt)}}) {
    auto family = Family(name, help, type);
    Add(family, {}, value);
    families.push_back(std::move(family));
  }
  return families;
}

}  // namespace gateway::web
