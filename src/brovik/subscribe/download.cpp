/*
 * Starts downloads in the data service and, for the kinds that report progress, waits until they
 * finish, fail, stall or are interrupted. A history download hands the library a progress callback
 * that writes into a shared status, while the calling thread polls that status. A tabular download
 * has no such callback and asks the service for its state in a loop. Other downloads are single
 * requests or are built on the history path. Settings, clock, sleep and output are shared
 * process-wide behind one mutex, so tests can replace them.
 */
#include "brovik/subscribe/download.hpp"

#include <iostream>
#include <mutex>
#include <span>
#include <thread>

#include "brovik/marketdata/periods.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/subscribe/progress_bar.hpp"
#include "brovik/zodata_core/timetag.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {
namespace {

using Clock = std::chrono::steady_clock;

// The mutex guards the other members. Empty functions and a null stream stand for the real clock,
// the real sleep and standard output.
struct Config {
    std::mutex mutex;
    DownloadSettings settings;
    testkit::NowFn now;
    testkit::SleepFn sleep;
    std::ostream* out = nullptr;
};
// A function-local static is built on first use, and the language makes that first use safe from
// several threads.
Config& config() {
    static Config c;
    return c;
}

// The function is copied under the lock and called after it is released, so a replaced clock may
// itself use the configuration without blocking on a mutex its thread already holds.
Clock::time_point now() {
    testkit::NowFn fn;
    {
        std::lock_guard lock(config().mutex);
        fn = config().now;
    }
    return fn ? fn() : Clock::now();
}

// Sleeping happens outside the lock; otherwise one waiting download would hold up each other user
// of the configuration.
void pause(std::chrono::milliseconds d) {
    testkit::SleepFn fn;
    {
        std::lock_guard lock(config().mutex);
        fn = config().sleep;
    }
    if (fn)
        fn(d);
    else
        std::this_thread::sleep_for(d);
}

// The lock covers the choice of the stream, not the writing, so a stream set here has to outlive
// the downloads that print to it.
std::ostream& output() {
    std::lock_guard lock(config().mutex);
    return config().out ? *config().out : std::cout;
}

// An explicit choice wins. Otherwise an empty start text means incremental, and any given start
// means the range is fetched as asked.
bool incrementally_for(std::optional<bool> incrementally, const TimeArg& start) {
    if (incrementally) return *incrementally;
    const Value s = start.to_library();
    return s.is_string() && s.get<std::string>().empty();
}

// A start or end value as the downloads send it: texts as they are, date-times formatted in market time.
std::string time_text(const TimeArg& t, const char* format) {
    const Value v = t.to_library();
    if (v.is_string()) return v.get<std::string>();
    // A number is a time tag and is formatted; one that cannot be formatted is sent as an empty
    // text.
    return timetag_to_datetime(v.get<double>(), format).value_or("");
}

// Results can arrive as BSON nested inside the progress mapping; values that are already decoded
// pass through.
Value decode_bson(const Value& v) {
    if (v.is_binary())
        return zoutil::decode_document(
            std::span<const std::uint8_t>(v.get_binary().data(), v.get_binary().size()));
    return v;
}

// Values that are no numbers stay as they are, and a number outside the formatter's reach becomes
// null.
Value local_datetime(const Value& tag) {
    if (!tag.is_number()) return tag;
    auto text = timetag_to_datetime(tag.get<double>(), "%Y-%m-%d %H:%M:%S");
    return text ? Value(*text) : Value();
}

// A missing or non-integral entry throws. Inside the progress callback that exception turns into a
// failed download carrying this text.
std::int64_t int_of(const Value& progress, const char* key) {
    const Value* v = norvane::find_key(progress, key);
    const auto n = v ? detail::integral(*v) : std::nullopt;
    if (!n) throw std::invalid_argument(std::string("progress without a number `") + key + "`");
    return *n;
}

// One call's status, shared with the progress callback the library keeps (it may report after the
// call has returned).
struct Status {
    // Guards the fields down to last_activity; closed has a mutex of its own.
    std::mutex mutex;
    bool done = false;
    bool failed = false;
    std::int64_t finished = 0;
    // Starting at 0 of 1 makes the download count as unfinished before the first report, so an
    // interruption at that point still asks the library to stop.
    std::int64_t total = 1;
    std::string error;
    Value result = Value::object();
    Clock::time_point last_activity;

    // The caller's progress callback may refer to the caller's frame: once the call has returned
    // it is no longer called, and the return waits for a report being handled.
    std::mutex callback_mutex;
    // Read and written under callback_mutex, so it cannot change while a caller's callback is
    // running.
    bool closed = false;
    void close() {
        std::lock_guard lock(callback_mutex);
        closed = true;
    }
};

// Closes the status however the call ends.
struct CloseOnExit {
    // Only a reference is held, so the status has to be declared before this guard and thus
    // destroyed after it.
    Status& status;
    ~CloseOnExit() { status.close(); }
};

datacenter::ProgressCallback progress_callback(std::shared_ptr<Status> status,
                                               DownloadProgressCallback callback) {
    // Answers true when the download is over, by success or failure, and false while more is to
    // come. The shared pointer keeps the status alive for reports that come after the waiting call
    // has returned.
    return [status = std::move(status), callback = std::move(callback)](const Value& progress) -> bool {
        // Taken on arrival, so time spent in a slow caller's callback does not make the report
        // look more recent.
        const auto at = now();
        try {
            const std::int64_t finished = int_of(progress, "finished");
            const std::int64_t total = int_of(progress, "total");
            // A negative total is the library's sign of failure, with the reason in "message". The
            // caller's callback is not called for it.
            if (total < 0) {
                const Value* m = norvane::find_key(progress, "message");
                std::lock_guard lock(status->mutex);
                status->done = status->failed = true;
                status->error = m && m->is_string() ? m->get<std::string>() : "";
                status->last_activity = at;
                return true;
            }
            // A download with nothing to do reports 0 of 0 and is finished at once.
            const bool done = finished >= total;
            Value result;
            if (done) {
                // Also when more was reported finished than there was to do.
                if (const Value* r = norvane::find_key(progress, "result"); r && !r->is_null()) {
                    // Decoding happens before either lock is taken, so the polling thread is not
                    // held up by a large result. If it throws, the download counts as failed.
                    result = decode_bson(*r);
                    for (auto& [code, info] : result.items()) {
                        if (!info.is_object()) continue;
                        for (const char* key : {"start_time", "end_time"})
                            if (auto it = info.find(key); it != info.end()) *it = local_datetime(*it);
                    }
                }
            }
            // The caller's callback sees this report before the waiting call can return (it closes
            // the status under the same lock).
            std::lock_guard callback_lock(status->callback_mutex);
            {
                // The locks are taken in the order callback_mutex, then mutex. The inner one is
                // released before the caller's callback runs, so the waiting thread can go on
                // reading the status meanwhile.
                std::lock_guard lock(status->mutex);
                // Results are merged by code: a code reported again replaces its earlier entry,
                // the others stay.
                if (result.is_object())
                    for (auto& [code, info] : result.items()) status->result[code] = std::move(info);
                status->finished = finished;
                status->total = total;
                status->done = done;
                status->last_activity = at;
            }
            // Once the call has returned, closed is set; late reports still update the status but
            // no longer touch the caller's callback.
            if (callback && !status->closed) {
                try {
                    callback(progress);
                } catch (...) {
                    // the caller's progress view never breaks the download
                }
            }
            return done;
        } catch (const std::exception& e) {
            // Unwinding has already released the locks taken in the try block, so locking the same
            // mutex again here cannot block on itself.
            std::lock_guard lock(status->mutex);
            status->done = status->failed = true;
            status->error = e.what();
            status->last_activity = at;
            return true;
        }
    };
}

// Asks the library to stop; a failure of the request itself does not hide why the wait ended.
void stop_download(const ClientPtr& client) {
    try {
        client->stop_supply_history_data2();
    } catch (const std::exception&) {
    }
}

// Puts the common prefix in front of the message; since it never returns, code after a call to it
// is not reached.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(kDownloadFailedPrefix + message);
}

// Waits for the download behind `status`; throws on failure, loss, inactivity or interruption.
void wait_for(const ClientPtr& client, Status& status, const std::stop_token& stop) {
    // Copied once, so a change of the settings during the wait takes effect only for later
    // downloads.
    const DownloadSettings s = download_settings();
    for (;;) {
        bool done;
        Clock::time_point last;
        std::int64_t finished, total;
        {
            // Takes one consistent snapshot and lets go of the lock, so none of the slower checks
            // below blocks the progress callback.
            std::lock_guard lock(status.mutex);
            done = status.done;
            last = status.last_activity;
            finished = status.finished;
            total = status.total;
        }
        // Looked at before the connection and the stop request: a download that has already ended
        // is not turned into a loss or an interruption.
        if (done) break;
        if (!client->is_connected()) throw std::runtime_error(kConnectionLostError);
        if (stop.stop_requested()) {
            // When the last report already showed everything finished there is nothing left for
            // the library to stop.
            if (finished < total) stop_download(client);
            output() << "Traceback (most recent call last):\n"
                     << "brovik::zodata::DownloadInterrupted: " << kDownloadInterruptedError << "\n"
                     << std::flush;
            throw DownloadInterrupted();
        }
        // Any report restarts this limit, even one with unchanged counts, because last_activity is
        // the time of the latest report and not of the latest advance.
        if (now() - last >= s.inactivity_limit) {
            stop_download(client);
            // The cast drops fractions, so a limit of 1500 ms is reported as 1 second.
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.inactivity_limit).count();
            fail("超过" + std::to_string(secs) + "秒没有下载进度，已停止下载");
        }
        pause(s.history_poll);
    }
    // The error text is read under the lock because the progress callback may still write to it.
    std::lock_guard lock(status.mutex);
    if (status.failed) fail(status.error);
}

}  // namespace

DownloadSettings download_settings() {
    std::lock_guard lock(config().mutex);
    return config().settings;
}

void set_download_settings(const DownloadSettings& settings) {
    std::lock_guard lock(config().mutex);
    config().settings = settings;
}

// The base class is initialised first, so the text is made from the status before the status is
// moved into the member.
TabularDownloadError::TabularDownloadError(Value status)
    : std::runtime_error(norvane::to_text(status)), _status(std::move(status)) {}

// ---- history ----

void _download_history_data(const std::string& stock_code, const std::string& period,
                            const std::string& start_time, const std::string& end_time) {
    get_client()->supply_history_data(stock_code, period, start_time, end_time);
}

// Sends a single command and returns the service's reply as it is, without a progress callback or
// a wait.
Value _download_history_data_by_metaid(const std::string& stock_code, int metaid, std::int64_t period,
                                       const std::string& start_time, const std::string& end_time,
                                       bool incrementally) {
    return _BSON_call_common(common_control(get_client()), "downloadmetadata",
                             Value{{"stockcode", stock_code},
                                   {"metaid", metaid},
                                   {"period", period},
                                   {"starttime", start_time},
                                   {"endtime", end_time},
                                   {"incrementally", incrementally}});
}

// Takes one of three ways: a service that reports a download version gets the waiting download
// with a list of one stock, a period with a metaid gets the metadata command, and the rest a plain
// request by period name. Only the first can return a result; the other two give null.
Value download_history_data(const std::string& stock_code, const Value& period, const TimeArg& start_time,
                            const TimeArg& end_time, std::optional<bool> incrementally,
                            std::stop_token stop) {
    get_client();
    if (!download_version().is_null())
        return download_history_data2(std::vector<std::string>{stock_code}, period, start_time, end_time, {},
                                      incrementally, std::move(stop));
    const bool incr = incrementally_for(incrementally, start_time);
    const ValidatedPeriod p = _validate_period(period);
    const std::string start = time_text(start_time, kDefaultTimeFormat);
    const std::string end = time_text(end_time, kDefaultTimeFormat);
    // A positive metaid alone is not enough: a period that was not given as a text and still has a
    // name goes by that name below.
    if (p.metaid > 0 && (period.is_string() || p.name.empty())) {
        _download_history_data_by_metaid(stock_code, p.metaid, p.period_ms, start, end, incr);
        return Value();
    }
    _download_history_data(stock_code, p.name, start, end);
    return Value();
}

// Sends one request for the whole list, waits for its progress and returns the collected results
// by code. The conversions come first, so a bad period throws before anything is requested.
Value download_history_data2(const std::vector<std::string>& stock_list, const Value& period,
                             const TimeArg& start_time, const TimeArg& end_time,
                             DownloadProgressCallback callback, std::optional<bool> incrementally,
                             std::stop_token stop) {
    ClientPtr client = get_client();
    const bool incr = incrementally_for(incrementally, start_time);
    const std::string start = time_text(start_time, kDefaultTimeFormat);
    const std::string end = time_text(end_time, kDefaultTimeFormat);
    Value param{{"incrementally", incr}};
    const ValidatedPeriod p = _validate_period(period);
    // Periods without a metaid leave both fields out of the parameters, and the name passed to the
    // library identifies them.
    if (p.metaid > 0) {
        param["metaid"] = p.metaid;
        param["period"] = p.period_ms;
    }
    auto status = std::make_shared<Status>();
    // Set before the library knows the status, so no lock is needed. Without it the inactivity
    // limit would be measured from the clock's zero point.
    status->last_activity = now();
    // Stands before the request, so the caller's callback is also cut off when the request itself
    // throws.
    CloseOnExit closing{*status};
    try {
        client->supply_history_data2(stock_list, p.name, start, end, zoutil::encode_document(param),
                                     progress_callback(status, std::move(callback)));
    } catch (const datacenter::ConnectionLost&) {
        // lost before the library answered: the same report as a loss during the wait
        throw std::runtime_error(kConnectionLostError);
    }
    // Both answers of the library wait the same way: a lost connection or a failure reported in the
    // progress is never taken for success.
    wait_for(client, *status, stop);
    // The copy is made under the lock, as a late report could still be merging. This lock is
    // declared after the closing guard and so is released before close() waits for callback_mutex;
    // the other way round, the two threads could block each other.
    std::lock_guard lock(status->mutex);
    return status->result;
}

Value download_history_data2(const std::string& stock_code, const Value& period, const TimeArg& start_time,
                             const TimeArg& end_time, DownloadProgressCallback callback,
                             std::optional<bool> incrementally, std::stop_token stop) {
    // The typed vector selects the list overload; the call would otherwise come back to this one.
    return download_history_data2(std::vector<std::string>{stock_code}, period, start_time, end_time,
                                  std::move(callback), incrementally, std::move(stop));
}

// ---- financial statements ----

const std::vector<std::string>& default_financial_tables() {
    static const std::vector<std::string> tables = {"Balance",   "Income",          "CashFlow",
                                                    "Capital",   "Top10FlowHolder", "Top10Holder",
                                                    "HolderNum", "PershareIndex"};
    return tables;
}

// Runs one complete download per table, each for the whole stock list and with the table's name in
// place of the period. A failure throws and leaves the remaining tables undone.
void download_financial_data(const std::vector<std::string>& stock_list,
                             const std::vector<std::string>& table_list, const TimeArg& start_time,
                             const TimeArg& end_time, std::optional<bool> incrementally) {
    const auto& tables = table_list.empty() ? default_financial_tables() : table_list;
    for (const auto& table : tables)
        download_history_data2(stock_list, table, start_time, end_time, {}, incrementally);
}

// Requests each stock and table singly and counts the progress itself, instead of waiting for
// reports from the library.
void download_financial_data2(const std::vector<std::string>& stock_list,
                              const std::vector<std::string>& table_list, const TimeArg& start_time,
                              const TimeArg& end_time, DownloadProgressCallback callback) {
    ClientPtr client = get_client();
    const auto& tables = table_list.empty() ? default_financial_tables() : table_list;
    // Financial requests carry dates without a time of day, unlike the history downloads.
    const std::string start = time_text(start_time, "%Y%m%d");
    const std::string end = time_text(end_time, "%Y%m%d");
    // Counts pairs: 2 stocks with the 8 default tables make a total of 16. An empty stock list
    // makes no request and no report.
    Value progress{{"total", static_cast<std::int64_t>(tables.size() * stock_list.size())}, {"finished", 0}};
    for (const auto& code : stock_list) {
        for (const auto& table : tables) {
            client->supply_history_data(code, table, start, end);
            progress["finished"] = progress["finished"].get<std::int64_t>() + 1;
            if (callback) {
                // An exception from the caller's progress view is dropped, so it cannot end the
                // download.
                try {
                    callback(progress);
                } catch (...) {
                }
            }
            // Checked after each request, the last one included, so a lost connection does not
            // look like a normal end.
            if (!client->is_connected()) throw std::runtime_error(kConnectionLostError);
        }
    }
}

// ---- other downloads ----

Value download_sector_data() {
    // The pair is a metaid and a period in milliseconds, here 24 × 60 × 60 × 1000, one day. The
    // stock list is empty because the data is not asked for by stock.
    return download_history_data2(std::vector<std::string>{}, Value::array({2009, 86400000}));
}

Value download_holiday_data(bool incrementally) {
    return _BSON_call_common(common_control(get_client()), "downloadholidaydata",
                             Value{{"incrementally", incrementally}});
}

Value download_his_st_data() {
    return _BSON_call_common(common_control(get_client()), "downloadhisstdata", Value::object());
}

void download_index_weight() { get_client()->down_index_weight(); }
void download_history_contracts(bool incrementally) { get_client()->down_history_contracts(incrementally); }
Value download_cb_data() { return get_client()->down_cb_data(); }

void download_etf_info() {
    for (const char* code : {"XXXXXX.SH", "XXXXXX.SZ"})
        download_history_data(code, "etfredemptionlist", "", "");
}

// ---- tabular tables ----

void download_tabular_data(const std::vector<std::string>& stock_list, const Value& period,
                           const TimeArg& start_time, const TimeArg& end_time,
                           std::optional<bool> incrementally, const std::string& download_type,
                           const std::string& source, std::stop_token stop) {
    // Starts a job in the service, then polls it by its sequence number until it is done, stalls
    // or is interrupted. The parameters are complete before the first request, so an unusable
    // period throws without starting a job.
    ClientPtr client = get_client();
    const std::string start = time_text(start_time, kDefaultTimeFormat);
    const std::string end = time_text(end_time, kDefaultTimeFormat);
    const bool incr = incrementally_for(incrementally, start_time);
    Value codes = Value::array();
    for (const auto& c : stock_list) codes.push_back(c);
    Value param{{"stocklist", codes}};
    // The two forms exclude each other: the pair [2009, 86400000] sends metaid 2009, periodNum
    // 86400000 and an empty period, while a name is sent with -1 in both number fields.
    if (is_period_pair(period)) {
        param["period"] = "";
        param["metaid"] = period[0];
        param["periodNum"] = period[1];
    } else if (period.is_string()) {
        param["period"] = period;
        param["metaid"] = -1;
        param["periodNum"] = -1;
    } else {
        throw std::invalid_argument("period must be a name or a pair (metaid, period ms)");
    }
    param["starttime"] = start;
    param["endtime"] = end;
    param["incrementally"] = incr;
    param["type"] = download_type;
    param["source"] = source;
    auto control = common_control(client);
    const Value work = _BSON_call_common(control, "downloadtabulardata", param);
    const Value* seq_found = norvane::find_key(work, "seq");
    // A reply without a number leaves a null here, which is then sent as it is in the status
    // requests.
    const Value seq = seq_found ? *seq_found : Value();

    const DownloadSettings s = download_settings();
    ConsoleProgressBar bar("", &output());
    // Reads a count from a status; an absent or non-numeric entry gives the fallback.
    auto number = [](const Value& status, const char* key, double fallback) {
        const Value* v = norvane::find_key(status, key);
        return v && v->is_number() ? v->get<double>() : fallback;
    };
    // The first status is fetched ahead of the loop, so a job that is already over ends without a
    // pause.
    Value status = _BSON_call_common(control, "getdownloadworkprogress", Value{{"seq", seq}});
    double last_finished = number(status, "finishedcount", 0.0);
    auto last_change = now();
    for (;;) {
        const Value* done = norvane::find_key(status, "done");
        // A status without a "done" entry also ends the loop, so a reply of another shape cannot
        // keep it polling.
        if (!done || norvane::is_truthy(*done)) break;
        const double finished = number(status, "finishedcount", 0.0);
        // The lower bound of 1 prevents a division by zero when the total is 0; 3 of 12 gives
        // 0.25.
        bar.update(finished / std::max(number(status, "totalcount", 1.0), 1.0));
        // Here only a changed count restarts the limit. The service answers each poll, so the
        // arrival of an answer says nothing about progress.
        if (finished != last_finished) {
            last_finished = finished;
            last_change = now();
        }
        if (stop.stop_requested()) throw DownloadInterrupted();
        if (now() - last_change >= s.inactivity_limit) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.inactivity_limit).count();
            fail("超过" + std::to_string(secs) + "秒没有下载进度");
        }
        pause(s.tabular_poll);
        status = _BSON_call_common(control, "getdownloadworkprogress", Value{{"seq", seq}});
    }
    bar.finish();
    // Looked at only after the loop has ended. The exception carries the whole status, so the
    // caller can read more than the message.
    if (const Value* err = norvane::find_key(status, "errormsg"); err && norvane::is_truthy(*err))
        throw TabularDownloadError(status);
}

namespace testkit {
// Empty functions bring back the real clock and sleep. Both are exchanged under one lock, so no
// reader sees them half replaced.
void set_download_clock(NowFn now, SleepFn sleep) {
    std::lock_guard lock(config().mutex);
    config().now = std::move(now);
    config().sleep = std::move(sleep);
}
// Null brings back standard output. The stream is not owned here and has to stay valid while it is
// set.
void set_download_output(std::ostream* out) {
    std::lock_guard lock(config().mutex);
    config().out = out;
}
}  // namespace testkit

}  // namespace brovik::zodata
