#pragma once
// The typed RPCClient calls over one generic call (interface, name, arguments) that a transport
// carries to the service, and the client's side of pushes: every callback runs on this client's
// serial thread, in the order the service sent them.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/serial_worker.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace datacenter::detail {

class ClientBase : public RPCClient {
  public:
    ClientBase();
    ~ClientBase() override;

    void init() override {}
    int load_config(const std::string& path, const std::string& section) override;
    void set_config_addr(const std::string& addr) override;
    void registerCommonControlCallback(const std::string& name, PushCallback callback) override;

    std::string get_data_dir() override;
    std::string get_app_dir() override;
    Bson get_server_tag() override;
    std::string get_peer_addr() override;

    Bson commonControl(const std::string& name, const Bson& param) override;
    Bson custom_data_control(const std::string& name, const Bson& param) override;

    MarketData get_market_data3(const std::vector<std::string>& fields, const std::vector<std::string>& codes,
                                const std::string& period, const Value& start, const Value& end,
                                std::int64_t count, const std::string& dividend_type, bool fill_data,
                                const std::string& version, bool read_local, bool read_server, int debug_mode,
                                const std::string& data_dir) override;
    std::vector<Bson> read_local_data(const std::string& path, const Value& start, const Value& end,
                                      std::int64_t count) override;
    std::string get_full_tick(const std::vector<std::string>& codes) override;
    Value get_divid_factors(const std::string& code, const std::string& start,
                            const std::string& end) override;
    Value get_divid_factors(const std::string& code, const std::string& date) override;

    std::int64_t subscribe_quote(const Bson& meta, const Bson& region, const Bson& param,
                                 PushCallback callback) override;
    std::int64_t subscribe_whole_quote(const std::vector<std::string>& codes, const Bson& param,
                                       PushCallback callback) override;
    Value unsubscribe_quote(std::int64_t number) override;

    void supply_history_data(const std::string& code, const std::string& period, const std::string& start,
                             const std::string& end) override;
    bool supply_history_data2(const std::vector<std::string>& codes, const std::string& period,
                              const std::string& start, const std::string& end, const Bson& param,
                              ProgressCallback on_progress) override;
    void stop_supply_history_data2() override;
    Value down_index_weight() override;
    Value down_history_contracts(bool incrementally) override;
    Value down_cb_data() override;

    Value subscribeFormula(const std::string& request_id, const Bson& param, PushCallback callback) override;
    Bson subscribeFormulaSync(const std::string& request_id, const Bson& param) override;
    Value unsubscribeFormula(const std::string& request_id) override;
    Bson callFormula(const std::string& request_id, const std::string& function, const Bson& param) override;
    void register_external_resp_callback(const std::string& request_id,
                                         ExternalRespCallback callback) override;
    // A round trip the service answers after every push it queued before it, then a marker through
    // the callback thread.
    bool sync_pushes(std::chrono::milliseconds bound) override;

    Value createView(const std::string& view_id, int view_type, const std::string& title,
                     int group_id) override;
    Value createView(const std::string& request_id, const Bson& document) override;
    Value closeView(const std::string& view_id) override;
    Bson pushViewData(const std::string& view_id, const std::string& kind, const Bson& data) override;

    Bson get_instrument_detail(const std::string& code) override;
    Value get_stock_type(const std::string& code) override;
    bool is_stock_type(const std::string& code, const std::string& tag) override;
    Value get_stock_list_in_sector(const std::string& sector, std::int64_t timetag) override;
    Value get_weight_in_index(const std::string& index_code) override;
    Value get_sector_list() override;
    Value get_financial_data(const std::vector<std::string>& codes, const std::vector<std::string>& tables,
                             const std::string& start, const std::string& end,
                             const std::string& report_type) override;

    Value get_trading_dates_by_market(const std::string& market, const Value& start, const Value& end,
                                      std::int64_t count) override;
    Value get_holidays() override;
    Value get_market_last_trade_date(const std::string& market) override;
    std::string get_main_contract(const std::string& code) override;
    Bson get_cb_info(const std::string& code) override;
    Value get_ipo_info(const std::string& start, const std::string& end) override;

  protected:
    // Carries one call to the service and returns its result; throws Error / ConnectionLost.
    virtual Value invoke(const std::string& interface, const std::string& name, Value args) = 0;
    // A frame the service sent ({"op": "push" | "progress" | "control" | "formula" | "external"}),
    // from any thread: queued for this client's serial thread.
    void deliver(Value frame);
    // The connection came up or went away: tells the "watchbrovikstatus" callback, if any.
    void status_changed(bool connected);
    // Stops the callback thread (pushes already queued still run). Transports call it in shutdown.
    void stop_callbacks();

    std::string config_addr() const;

  private:
    Value call(const std::string& name, Value args) { return invoke("RPCClient", name, std::move(args)); }
    std::int64_t add_push(PushCallback cb);
    // A subscription call whose args carry the push token (none without a callback): the token's
    // callback is dropped when the call fails and filed under the subscription number otherwise.
    std::int64_t subscribe_with_token(const std::string& name, Value args, PushCallback callback);
    void dispatch(const Value& frame);

    mutable std::mutex _mutex;
    std::string _addr;
    std::int64_t _next_token = 1;
    std::map<std::int64_t, PushCallback> _push;             // token -> callback
    std::map<std::int64_t, ProgressCallback> _progress;     // token -> callback
    std::map<std::int64_t, std::int64_t> _sub_token;        // subscription number -> token
    std::map<std::string, PushCallback> _control;           // command name -> callback
    std::map<std::string, PushCallback> _formula;           // request id -> callback
    std::map<std::string, ExternalRespCallback> _external;  // request id -> callback
    norvane::SerialWorker _callbacks;
};

// The array factory registered with the library (empty when none).
ArrayFactory array_factory();

}  // namespace datacenter::detail
