// Test set-up of the strategy engine; each hook takes the state's lock and may run on any thread.
#include <mutex>

#include "platform/datacenter_sim/sim_strategy_engine.hpp"

namespace datacenter::sim {

using namespace engine;

// A table that fails the check throws before the lock is taken, so the state keeps what it had.
// Once set, backtest_result writes this table for every request id in place of the run's own
// index.
void set_backtest_index(SimDataService& service, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->backtest_index = std::move(table);
}

// group_result looks in these tables first, so one named "order" replaces the account's records,
// and a name it would otherwise refuse becomes a valid result.
void set_group_table(SimDataService& service, const std::string& name, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->group_tables[name] = std::move(table);
}

// Stays in force for all later results until it is set again.
void fail_results(SimDataService& service, ResultFailure failure) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->result_failure = failure;
}

void set_option_iv(SimDataService& service, const std::string& code, double iv) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->option_iv[code] = iv;
}

void reset_account(SimDataService& service, double cash) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    BacktestSettings settings;
    settings.asset = cash;
    // The shared account keeps its id; the runs' own books are untouched.
    st->shared = Book{st->shared.account_id, Account(settings)};
}

std::size_t run_count(SimDataService& service) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    return st->runs.size();
}

}  // namespace datacenter::sim
