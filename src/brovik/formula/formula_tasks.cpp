// The formula service's calls with pushes and progress: subscriptions and binds, index-data tasks and
// factor-index data.
#include <iostream>
#include <memory>
#include <mutex>

#include "brovik/formula/formula.hpp"
#include "brovik/formula/formula_support.hpp"
#include "brovik/subscribe/callback_wrapper.hpp"
#include "brovik/subscribe/progress_bar.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {

using namespace formula_detail;

namespace {

// An empty callback stays an empty PushCallback instead of being wrapped, so the client does not
// receive a wrapper around nothing.
datacenter::PushCallback wrapped(FormulaCallback callback) {
    return callback ? subscribe_callback_wrapper(std::move(callback)) : datacenter::PushCallback();
}

// A missing key and a value that is not a number both give the fallback, so a count sent as text,
// such as "3", is not parsed.
double number_or(const Value& status, const char* key, double fallback) {
    const Value* v = norvane::find_key(status, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

// A status without "done" counts as done and ends the polling: {} gives true, {"done": false}
// gives false.
bool task_done(const Value& status) {
    const Value* v = norvane::find_key(status, "done");
    return !v || norvane::is_truthy(*v);
}

// A missing or falsy "errorcode" means no failure. This is independent of task_done, so a status
// can be both done and failed.
bool task_failed(const Value& status) {
    const Value* v = norvane::find_key(status, "errorcode");
    return v && norvane::is_truthy(*v);
}

// What the factor-index pushes leave for the waiting call. The library keeps the handler after the
// call has returned, so the state is shared with it and a late push writes only here.
struct FactorProgress {
    // Guards the three values below, which the push handler writes while the waiting call reads
    // them.
    std::mutex mutex;
    // Stays empty, and so falsy, until the closing push is stored here; the waiting loop tests
    // just that.
    Value result = Value::object();
    // The last progress count, or -1 once a push has come that carries the result.
    Value finished = 0;
    Value total = 0;
};

// One factor-index call at a time: the service has one push name for all of them.
std::mutex g_factor_calls;

}  // namespace

// Returns the new request id, under which the result can later be fetched, bound again or
// unsubscribed. The service gets the id as text.
std::int64_t subscribe_formula(const std::string& formula_name, const std::string& stock_code,
                               const std::string& period, const Value& start_time, const Value& end_time,
                               std::int64_t count, const std::optional<std::string>& dividend_type,
                               const Value& extend_param, FormulaCallback callback) {
    // Checked before a request id is taken, so a bad argument leaves nothing behind in the service.
    const Value params =
        formula_request_params(formula_name, stock_code, period, start_time, end_time, count, dividend_type,
                               extend_param, true, static_cast<bool>(callback));
    auto client = get_client();
    const std::int64_t id = formula_detail::create_request_id(client);
    client->subscribeFormula(std::to_string(id), zoutil::encode_document(params),
                             wrapped(std::move(callback)));
    return id;
}

// Attaches a callback to a request id the caller already holds: it takes no new id and sends an
// empty document in place of the formula parameters.
void bind_formula(std::int64_t request_id, FormulaCallback callback) {
    get_client()->subscribeFormula(std::to_string(request_id), zoutil::encode_document(Value::object()),
                                   wrapped(std::move(callback)));
}

// Starts a task in the service and blocks until its status says done or failed. A failed status is
// thrown as a FormulaError carrying the whole status, and an exceeded task_bound as a
// runtime_error.
void generate_index_data(const std::string& formula_name, const Value& formula_param,
                         const std::vector<std::string>& stock_list, const std::string& period,
                         const std::string& dividend_type, const std::string& start_time,
                         const std::string& end_time, const std::string& fill_mode, double fill_value,
                         const std::optional<std::string>& result_path) {
    auto client = get_client();
    const FormulaWaits w = waits();
    const std::int64_t id = formula_detail::create_request_id(client);
    Value stocks = Value::array();
    for (const auto& s : stock_list) stocks.push_back(s);
    Value param = Value::object();
    param["requestid"] = id;
    param["formulaname"] = formula_name;
    param["formulaparam"] = formula_param;
    param["stocklist"] = std::move(stocks);
    param["period"] = period;
    param["dividendtype"] = dividend_type;
    // An empty bound is replaced by a fixed date, so neither key is sent as an empty string.
    param["starttime"] = start_time.empty() ? std::string("19700101") : start_time;
    param["endtime"] = end_time.empty() ? std::string("20380119") : end_time;
    param["fillmode"] = fill_mode;
    param["fillvalue"] = fill_value;
    // Without a path the key is still sent, with a null value.
    param["resultpath"] = result_path ? Value(*result_path) : Value();
    const Value reply = common(client, "generateindexdata", param);
    const Value task = reply_key(reply, "generateindexdata", "taskid");

    const auto started = now(w);
    ConsoleProgressBar bar("", &out(w));
    bar.update(0.0, 1.0);
    // The first status is fetched before any sleep, so a task that is already finished returns
    // without waiting.
    Value status = poll_common(client, "querytaskstatus", Value{{"taskid", task}});
    // A failure reported while the task still runs ends the wait at once.
    while (!task_done(status) && !task_failed(status)) {
        bar.update(number_or(status, "finishedcount", 0.0), number_or(status, "totalcount", 1.0));
        // Tested only while the task is unfinished, so a final status wins over the timeout. With
        // no task_bound set, the loop has no time limit of its own.
        if (w.task_bound && now(w) - started > *w.task_bound) throw std::runtime_error(kIndexTaskTimeout);
        sleep(w, w.task_poll);
        status = poll_common(client, "querytaskstatus", Value{{"taskid", task}});
    }
    // Closed before the throw below, so the bar ends the same way for a failed task as for a
    // finished one.
    bar.finish();
    if (task_failed(status)) throw FormulaError(norvane::repr_text(status), status);
}

// Sends the command, then waits for its pushes until one of them carries the result, which is
// returned whole. The lock on g_factor_calls is held for the entire wait, so a second caller
// blocks until the first has returned or thrown.
Value gen_factor_index(const std::string& data_name, const std::string& formula_name, const Value& vars,
                       const Value& sector_list, const std::string& start_time, const std::string& end_time,
                       const std::string& period, const std::string& dividend_type) {
    std::lock_guard call(g_factor_calls);
    auto client = get_client();
    const FormulaWaits w = waits();
    auto progress = std::make_shared<FactorProgress>();
    auto handler = [progress](const Value& push) {
        std::lock_guard lock(progress->mutex);
        const Value* finished = norvane::find_key(push, "finished");
        // A push without "finished" is treated like one with -1: it is the result itself.
        // {"finished": 3, "total": 10} only moves the progress on.
        progress->finished = finished ? *finished : Value(-1);
        if (progress->finished == Value(-1)) {
            progress->result = push;
        } else {
            const Value* total = norvane::find_key(push, "total");
            progress->total = total ? *total : Value(-1);
        }
    };
    // Registered before the command is sent, so that a push arriving straight after it already
    // finds the handler.
    client->registerCommonControlCallback("genfactorindex", subscribe_callback_wrapper(handler));
    common(client, "genfactorindex",
           Value{{"data_name", data_name},
                 {"formula_name", formula_name},
                 {"vars", vars},
                 {"sector_list", sector_list},
                 {"start_time", start_time},
                 {"end_time", end_time},
                 {"period", period},
                 {"dividend_type", dividend_type}});

    const auto started = now(w);
    Value last_finished = 0;
    int unchanged = 0;
    for (;;) {
        Value finished, total;
        {
            std::lock_guard lock(progress->mutex);
            // Looked at before the time bound, so a result that has already arrived is returned
            // rather than reported as a timeout.
            if (norvane::is_truthy(progress->result)) return progress->result;
        }
        if (w.factor_bound && now(w) - started > *w.factor_bound)
            throw std::runtime_error(kFactorIndexTimeout);
        // The mutex is released by now, so the handler can store pushes while this thread sleeps.
        sleep(w, w.factor_poll);
        require_connected(client);
        {
            std::lock_guard lock(progress->mutex);
            if (norvane::is_truthy(progress->result)) return progress->result;
            finished = progress->finished;
            total = progress->total;
        }
        // Only a change of the finished count is progress. Both sides start at 0, so polls before
        // the first push count as unchanged. With factor_stall_polls at 3, the fourth unchanged
        // poll prints the notice, and the reset makes the next one come four polls later.
        if (finished != last_finished) {
            last_finished = finished;
            unchanged = 0;
        } else if (++unchanged > w.factor_stall_polls) {
            unchanged = 0;
            // Called for its effect alone: the returned client is dropped and the loop goes on
            // with the one fetched at the start.
            get_client();
            out(w) << kFactorStallNotice << norvane::to_text(finished) << "/" << norvane::to_text(total)
                   << std::endl;
        }
    }
}

}  // namespace brovik::zodata
