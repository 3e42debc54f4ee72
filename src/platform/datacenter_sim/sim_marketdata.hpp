#pragma once
// The simulated service's market data: get_market_data3 in every result version, read_local_data,
// get_full_tick, the dividend factors and the commands "getdatafilepath", "getperiodlist" and
// "getfullkline". Records come from the fixture's "bars" (code -> period -> records with `time`) or,
// for codes it lacks, from its "generator" (deterministic, exact binary values):
//   "generator": {"seed": integer, "base_price": number, "start": first time tag (ms),
//                 "count": records per code and period}
// Text times ("YYYYMMDD", "YYYYMMDDhhmmss") and the row labels the service sends are market time
// (UTC+8). Row labels of "v4" results are the time tags packed as "<i8" bytes. Local record files live under
// the data folder at localdata/<metaid>_<period ms>/<code>.dat (concatenated BSON records, time tag under
// "G"). "getdatafilepath" names the files that exist; with "folders": {"name_missing_files": true} it
// names, as the terminal does, where every code's file would be, existing or not.
// Every read finds its window's ends by binary search of the time tags and touches only the rows it
// returns: fixture records are parsed once per code and period, generated rows are made for the
// window only, and a local record file is indexed once (again when its size or time changes).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace datacenter::sim {

using norvane::Value;

// What the reads of one fixture have worked out: kept beside that fixture and dropped with it (a
// fixture is replaced whole, never changed in place). Safe to share between threads.
class SeriesCache {
  public:
    SeriesCache();
    ~SeriesCache();
    SeriesCache(const SeriesCache&) = delete;
    SeriesCache& operator=(const SeriesCache&) = delete;
    struct Impl;
    Impl& impl() { return *_impl; }

  private:
    std::unique_ptr<Impl> _impl;
};

// The answer to one call, or none when the call is not one of the above. Throws datacenter::Error.
std::optional<Value> answer_market_data(const Value& fixture, SeriesCache& cache,
                                        const std::string& interface, const std::string& name,
                                        const Value& args);

// The bars of one code and period as the service serves them (fixture or generator), ascending;
// NaN where a bar lacks the field. None when the service has no bars for them.
struct BarSeries {
    std::vector<std::int64_t> time;
    std::vector<double> close, volume, low, high;
    // The last bar at or before `timetag`.
    std::optional<std::size_t> at(std::int64_t timetag) const;
};
std::shared_ptr<const BarSeries> bar_series(const Value& fixture, SeriesCache& cache, const std::string& code,
                                            const std::string& period);
// Whether the fixture's own records of the code and period hold a bar at exactly `timetag`; none
// when the fixture has no records of them.
std::optional<bool> fixture_has_bar(const Value& fixture, SeriesCache& cache, const std::string& code,
                                    const std::string& period, double timetag);

// Where the service keeps the local records of one code of a table period.
std::string local_data_path(const std::string& data_dir, int metaid, long long period_ms,
                            const std::string& code);

}  // namespace datacenter::sim
