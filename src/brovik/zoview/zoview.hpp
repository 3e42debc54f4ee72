// The terminal's views and schedules over a data-service connection of this module's own (independent
// of zodata's shared client): views that a program pushes indicator results into, the chart switch, the
// download schedules, custom view data and the arrangement of chart panels. Every call runs on the
// caller's thread and raises the service's and the connection's errors.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "platform/datacenter/datacenter.hpp"

namespace brovik::zoview {

using norvane::Value;
using ClientPtr = std::shared_ptr<datacenter::RPCClient>;

// ---- connection ----

// The module's client, connected: a connected one as it is; else the host ("localhost" when empty)
// with a non-zero integer port, or the discovered addresses and "localhost:58610" within the port
// range ([0, 65535], or a pair [low, high] in either order). Throws std::runtime_error
// (zodata::kNoServiceError) when none connects.
ClientPtr connect(const std::string& ip = "", const Value& port = nullptr, bool remember_if_success = true);
// Drops the client first.
ClientPtr reconnect(const std::string& ip = "", const Value& port = nullptr, bool remember_if_success = true);
// The client, reconnected with the remembered address when missing or lost (without remembering again).
ClientPtr get_client();

// ---- views ----

Value create_view(const std::string& viewID, int view_type, const std::string& title, int group_id);
Value close_view(const std::string& viewID);
// `datas`: {"timetags": [...], "outputs": {name: [values]}, "overwrite": "full" | "increase"}; the
// service's decoded reply.
Value push_view_data(const std::string& viewID, const Value& datas);
void switch_graph_view(const Value& stock_code = nullptr, const Value& period = nullptr,
                       const Value& dividendtype = nullptr, const Value& graphtype = nullptr);

// ---- schedules ----

// begin_time "HHMMSS" (empty: none); finish_time is accepted and not sent; interval in seconds.
// Throws std::invalid_argument for a begin time that is not digits.
void add_schedule(const std::string& schedule_name, const std::string& begin_time = "",
                  const std::string& finish_time = "", std::int64_t interval = 60, bool run = false,
                  bool only_work_date = false, bool always_run = false);
void modify_schedule_task(const std::string& schedule_name, const std::string& begin_time = "",
                          const std::string& finish_time = "", std::int64_t interval = 60, bool run = false,
                          bool only_work_date = false, bool always_run = false);
// `stock_code`: codes "600000.SH" grouped by market, or a whole market ("SH"). recentday: periods back
// from today (not incremental only; non-zero ignores start_time). Times "YYYYMMDD[hhmmss]".
void add_schedule_download_task(const std::string& schedule_name,
                                const std::vector<std::string>& stock_code = {},
                                const std::string& period = "", std::int64_t recentday = 0,
                                const std::string& start_time = "", const std::string& end_time = "",
                                bool incrementally = false);
void remove_schedule(const std::string& schedule_name);
void remove_schedule_download_task(const std::string& schedule_name, const Value& task_id);
// The service's schedules; [] when the reply has none.
Value query_schedule_task();

// ---- custom view data ----

// `time`: one time tag (each value of `datas` one value) or a list of time tags (each value a list, one
// value per time tag). Throws std::invalid_argument for any other time, or values that do not fit it.
void push_zoview_data(const Value& data_type, const Value& time, const Value& datas);

// ---- chart panels ----

// One chart page of the terminal; -1 leaves a position or size to the terminal.
struct UIPanel {
    std::string code;  // with market suffix
    std::string period = "1d";
    Value figures = Value::array();  // [{indicator: {parameter: value}}]
    int startX = -1;
    int startY = -1;
    int width = -1;
    int height = -1;

    explicit UIPanel(std::string code_, std::string period_ = "1d", Value figures_ = Value::array(),
                     int startX_ = -1, int startY_ = -1, int width_ = -1, int height_ = -1);
    // The seven attributes in order.
    Value to_value() const;
};
void apply_ui_panel_control(const std::vector<UIPanel>& info);

namespace testkit {
// Replaces the fixed fallback port (58610) of connect's address list.
void set_fallback_port(int port);
// Drops the client (shut down) and the remembered address.
void reset();
}  // namespace testkit

}  // namespace brovik::zoview
