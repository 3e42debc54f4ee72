// The names a script sees: the library's, ContextInfo, zodata and run_file, and zodata's functions with their
// keyword arguments and defaults.
#include "brovik/plexotools/test_support.hpp"

namespace brovik::plexotools {
namespace {

using testkit::ScriptTest;

// GoogleTest takes the suite name from the fixture class, so this empty type is what lets these
// tests be selected as ScriptNames.* while their set-up stays in ScriptTest.
class ScriptNames : public ScriptTest {};

// One script gathers four facts into a single dict, and the C++ side then checks each key. The
// global names are checked twice, by count and by content, because the two checks catch different
// changes.
TEST_F(ScriptNames, ScriptsSeeTheLibraryNamesContextAndZodata) {
    // The filter drops only names with a double underscore, such as __builtins__, plus the
    // script's own "out" and "f". A helper with a single leading underscore that leaked into the
    // globals would therefore be listed and fail the test. The three private helpers are instead
    // looked up on the module, where getattr without a default raises for a missing name, so the
    // script stops there rather than reporting false. The alias is compared with "is": a second
    // function that merely behaves alike does not pass.
    Value out = run(R"(
import plexotools.functions as f
out = {"names": sorted(n for n in globals() if not n.startswith("__") and n != "out" and n != "f"),
       "private": [callable(getattr(f, n)) for n in ["_passorder_impl", "_set_auto_trade_callback_impl", "_get_callback_cache_impl"]],
       "zodata": type(zodata).__name__, "alias": f.download_sector_weight is f.download_sector_data}
)");
    // This fixed number is independent of script_names(). A name added to both the library and
    // script_names() still passes the list comparison below, but it makes 44 here, so growing the
    // script's vocabulary needs a deliberate edit of this line.
    EXPECT_EQ(out["names"].size(), 43u);  // 40 library names, ContextInfo, zodata, run_file
    // The three results stand in the order in which the script lists the helpers, one for each.
    EXPECT_EQ(out["private"], Value::parse("[true, true, true]"));
    EXPECT_EQ(out["zodata"], "module");
    EXPECT_EQ(out["alias"], true);
    // The list the C++ side reports, which must also hold ContextInfo, zodata and run_file, since
    // the script's globals contain them and the comparison is exact.
    std::vector<std::string> names = script_names();
    // The script returns its names sorted, and arrays compare position by position, so this side
    // needs the same order. Python sorts text by code point and std::sort by byte, which agree for
    // these names: upper case comes before lower case in both, so ContextInfo precedes zodata.
    std::sort(names.begin(), names.end());
    Value expected = Value::array();
    for (const auto& n : names) expected.push_back(n);
    // The script's names are dictionary keys and so cannot repeat. A name listed twice by
    // script_names() would make the expected array longer and fail here.
    EXPECT_EQ(out["names"], expected);
}

// The zodata module's functions with their keyword arguments and defaults.
TEST_F(ScriptNames, ZodataNamesAndDefaults) {
    // Each public callable becomes a list of [parameter, default] pairs in declaration order, so
    // renaming, reordering or changing a default all show up. repr keeps types apart: the text
    // '1d' arrives as "'1d'", the number -1 as "-1" and a default of None as "None", while null
    // means that there is no default. Classes such as FileLock are callable too and are listed
    // with their constructor's parameters, without self. The kind of parameter is not recorded, so
    // a **kwargs parameter reads as ["kwargs", null].
    Value out = run(R"(
import inspect
out = {}
for name in dir(zodata):
    fn = getattr(zodata, name)
    if name.startswith("_") or not callable(fn): continue
    out[name] = [[p.name, None if p.default is inspect.Parameter.empty else repr(p.default)]
                 for p in inspect.signature(fn).parameters.values()]
)");
    // The eight parameters that the bar readers and get_tabular_data have in common. They stay as
    // text because the helper below parses them anew for each entry. get_full_kline has the same
    // names but defaults to '1m' and a count of 1, so it is written out in the table.
    const std::string bars8 =
        R"([["field_list", "[]"], ["stock_list", "[]"], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["dividend_type", "'none'"], ["fill_data", "True"]])";
    // Builds the expected parameters of a function that has the eight common ones followed by its
    // own. The extra text is a comma-separated run of pairs without outer brackets: an empty text
    // leaves 8 pairs, the data_dir pair alone gives 9, and the two pairs of get_market_data_ori
    // give 10.
    auto with = [&](const std::string& extra) {
        // Parsing on each call yields a fresh array, so pairs appended for one function do not
        // turn up in the next one's expectation.
        Value v = Value::parse(bars8);
        // The added brackets turn the run of pairs into an array, and an empty run into [], over
        // which the loop does nothing. The parsed temporary is the range itself, so it lives until
        // the loop ends.
        for (const auto& p : Value::parse("[" + extra + "]")) v.push_back(p);
        return v;
    };
    // Shared by get_l2_quote, get_l2_order and get_l2_transaction. Unlike the bar readers they
    // take one stock_code, defaulting to an empty text, where those take a stock_list, and they
    // have no period.
    const Value l2 = Value::parse(
        R"([["field_list", "[]"], ["stock_code", "''"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"]])");
    // Shared by timetag_to_datetime and its two other spellings, t2d and timetagToDateTime. The
    // opposite conversion has the same format default but calls its first parameter datetime, so
    // it has its own entry.
    const Value time_fmt = Value::parse(R"([["timetag", null], ["format", "'%Y%m%d%H%M%S'"]])");
    // Shared by connect and reconnect. The port's "None" is the repr of a real default; writing
    // null here would instead demand that scripts pass a port.
    const Value conn = Value::parse(R"([["ip", "''"], ["port", "None"], ["remember_if_success", "True"]])");
    // Shared by download_history_data and supply_history_data. download_history_data2 takes a
    // stock_list and has a callback ahead of incrementally, so it cannot use this.
    const Value history = Value::parse(
        R"([["stock_code", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"]])");
    // Shared by add_sector, remove_stock_from_sector and reset_sector; both parameters are
    // required.
    const Value members = Value::parse(R"([["sector_name", null], ["stock_list", null]])");
    // Shared by get_financial_data and get_financial_data_ori. The two financial downloads begin
    // with the same four parameters but end in incrementally or callback, not report_type.
    const Value financial = Value::parse(
        R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["report_type", "'report_time'"]])");
    // Shared by the two trading calendar functions. get_trading_dates adds a count, so it is
    // listed separately.
    const Value calendar = Value::parse(R"([["market", null], ["start_time", "''"], ["end_time", "''"]])");
    // The same shape as the calendar parameters, but the first is called code_market. Scripts may
    // pass it by keyword, so the two must not be merged.
    const Value contract =
        Value::parse(R"([["code_market", null], ["start_time", "''"], ["end_time", "''"]])");
    // Shared by the four bnd_ functions. get_divid_factors happens to have equal parameters but
    // spells them out, so an edit here does not reach it.
    const Value bond = Value::parse(R"([["stock_code", null], ["start_time", "''"], ["end_time", "''"]])");
    // Like the bar helper, but it joins text before parsing, so the extra pair must bring its own
    // leading comma. An empty text gives the 8 pairs of call_formula; ", [callback pair]" gives
    // the 9 of subscribe_formula.
    auto with_formula = [](const std::string& extra) {
        // The literal deliberately lacks its closing bracket, which is added after the extra text.
        // The dividend_type default here is the None object, not the text 'none' of the bar
        // readers, and the last name is extend_param, whereas the library's own subscribe_formula
        // says extend_params.
        return Value::parse(
            R"([["formula_name", null], ["stock_code", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["dividend_type", "None"], ["extend_param", "{}"])" +
            extra + "]");
    };
    // Shared by add_schedule and modify_schedule_task, so both must keep the same seven parameters
    // and defaults. The interval is the number 60; as a text default it would read "'60'".
    const Value schedule = Value::parse(
        R"([["schedule_name", null], ["begin_time", "''"], ["finish_time", "''"], ["interval", "60"], ["run", "False"], ["only_work_date", "False"], ["always_run", "False"]])");
    // Keyed by the name a script uses, so the order of entries does not matter. Short aliases such
    // as gmd, gld and gsl need entries of their own, because dir() lists them like any other name.
    // An empty array means a function that takes no parameters. A new public function in zodata
    // needs one entry here, and an imported helper without a leading underscore would count as
    // one.
    const std::map<std::string, Value> table{
        {"connect", conn},
        {"reconnect", conn},
        {"disconnect", Value::array()},
        {"hello", Value::array()},
        {"run", Value::array()},
        {"get_data_dir", Value::array()},
        {"get_field_list", Value::parse(R"([["metaid", null]])")},
        {"datetime_to_timetag", Value::parse(R"([["datetime", null], ["format", "'%Y%m%d%H%M%S'"]])")},
        {"timetag_to_datetime", time_fmt},
        {"t2d", time_fmt},
        {"timetagToDateTime", time_fmt},
        {"get_market_data_ori", with(R"(["enable_read_from_server", "True"], ["data_dir", "None"])")},
        {"get_market_data_ex_ori", with(R"(["enable_read_from_server", "True"], ["data_dir", "None"])")},
        {"get_market_data", with("")},
        {"gmd", with("")},
        {"get_market_data_ex", with("")},
        {"gmd2", with("")},
        {"get_market_data3", with(R"(["enable_read_from_server", "True"])")},
        {"gmd3", with(R"(["enable_read_from_server", "True"])")},
        {"get_local_data", with(R"(["data_dir", "None"])")},
        {"gld", with(R"(["data_dir", "None"])")},
        {"get_l2_quote", l2},
        {"get_l2_order", l2},
        {"get_l2_transaction", l2},
        {"get_divid_factors",
         Value::parse(R"([["stock_code", null], ["start_time", "''"], ["end_time", "''"]])")},
        {"getDividFactors", Value::parse(R"([["stock_code", null], ["date", null]])")},
        {"get_full_tick", Value::parse(R"([["code_list", null]])")},
        {"get_period_list", Value::array()},
        {"get_hk_broker_dict", Value::array()},
        {"get_broker_queue_data",
         Value::parse(
             R"([["stock_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["show_broker_name", "False"]])")},
        {"get_full_kline",
         Value::parse(
             R"([["field_list", "[]"], ["stock_list", "[]"], ["period", "'1m'"], ["start_time", "''"], ["end_time", "''"], ["count", "1"], ["dividend_type", "'none'"], ["fill_data", "True"]])")},
        {"read_feather", Value::parse(R"([["file_path", null]])")},
        {"write_feather", Value::parse(R"([["dest_path", null], ["param", null], ["df", null]])")},
        {"subscribe_quote",
         Value::parse(
             R"([["stock_code", null], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "0"], ["callback", "None"]])")},
        {"subscribe_quote2",
         Value::parse(
             R"([["stock_code", null], ["period", "'1d'"], ["start_time", "''"], ["end_time", "''"], ["count", "0"], ["dividend_type", "None"], ["callback", "None"]])")},
        {"subscribe_l2thousand",
         Value::parse(R"([["stock_code", null], ["gear_num", "None"], ["callback", "None"]])")},
        {"subscribe_l2thousand_queue",
         Value::parse(
             R"([["stock_code", null], ["callback", "None"], ["gear_num", "None"], ["price", "None"]])")},
        {"get_l2thousand_queue",
         Value::parse(R"([["stock_code", null], ["gear_num", "None"], ["price", "None"]])")},
        {"get_transactioncount", Value::parse(R"([["code_list", null]])")},
        {"get_fullspeed_orderbook", Value::parse(R"([["code_list", null]])")},
        {"subscribe_whole_quote", Value::parse(R"([["code_list", null], ["callback", "None"]])")},
        {"unsubscribe_quote", Value::parse(R"([["seq", null]])")},
        {"get_order_rank",
         Value::parse(
             R"([["code", null], ["order_time", null], ["order_type", null], ["order_price", null], ["order_volume", null], ["order_left_volume", null]])")},
        {"get_current_connect_sub_info", Value::array()},
        {"get_all_sub_info", Value::array()},
        {"watch_brovik_status", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper_1820", Value::parse(R"([["callback", null]])")},
        {"subscribe_callback_wrapper_convert", Value::parse(R"([["callback", null], ["metaid", null]])")},
        {"download_history_data", history},
        {"supply_history_data", history},
        {"download_history_data2",
         Value::parse(
             R"([["stock_list", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["callback", "None"], ["incrementally", "None"]])")},
        {"download_financial_data",
         Value::parse(
             R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"]])")},
        {"download_financial_data2",
         Value::parse(
             R"([["stock_list", null], ["table_list", "[]"], ["start_time", "''"], ["end_time", "''"], ["callback", "None"]])")},
        {"download_sector_data", Value::array()},
        {"download_holiday_data", Value::parse(R"([["incrementally", "True"]])")},
        {"download_index_weight", Value::array()},
        {"download_history_contracts", Value::parse(R"([["incrementally", "True"]])")},
        {"download_cb_data", Value::array()},
        {"download_etf_info", Value::array()},
        {"download_his_st_data", Value::array()},
        {"download_tabular_data",
         Value::parse(
             R"([["stock_list", null], ["period", null], ["start_time", "''"], ["end_time", "''"], ["incrementally", "None"], ["download_type", "'validationbypage'"], ["source", "''"]])")},
        {"get_instrument_detail", Value::parse(R"([["stock_code", null], ["iscomplete", "False"]])")},
        {"get_instrument_detail_list", Value::parse(R"([["stock_list", null], ["iscomplete", "False"]])")},
        {"get_instrument_type", Value::parse(R"([["stock_code", null], ["variety_list", "None"]])")},
        {"get_stock_type", Value::parse(R"([["stock_code", null], ["variety_list", "None"]])")},
        {"is_stock_type", Value::parse(R"([["stock", null], ["tag", null]])")},
        {"get_stock_list_in_sector", Value::parse(R"([["sector_name", null], ["real_timetag", "-1"]])")},
        {"gsl", Value::parse(R"([["sector_name", null], ["real_timetag", "-1"]])")},
        {"get_index_weight", Value::parse(R"([["index_code", null]])")},
        {"get_sector_list", Value::array()},
        {"get_sector_info", Value::parse(R"([["sector_name", "''"]])")},
        {"create_sector_folder",
         Value::parse(R"([["parent_node", null], ["folder_name", null], ["overwrite", "True"]])")},
        {"create_sector",
         Value::parse(R"([["parent_node", null], ["sector_name", null], ["overwrite", "True"]])")},
        {"add_sector", members},
        {"remove_stock_from_sector", members},
        {"remove_sector", Value::parse(R"([["sector_name", null]])")},
        {"reset_sector", members},
        {"get_financial_data", financial},
        {"get_financial_data_ori", financial},
        {"get_etf_info", Value::array()},
        {"get_markets", Value::array()},
        {"get_wp_market_list", Value::array()},
        {"get_authorized_market_list", Value::array()},
        // calendars, contracts and options
        {"get_trading_dates",
         Value::parse(R"([["market", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"]])")},
        {"get_holidays", Value::array()},
        {"get_market_last_trade_date", Value::parse(R"([["market", null]])")},
        {"get_trading_calendar", calendar},
        {"compute_coming_trading_calendar", calendar},
        {"get_trading_period", Value::parse(R"([["stock_code", null]])")},
        {"get_kline_trading_period", Value::parse(R"([["stock_code", null]])")},
        {"get_all_trading_periods", Value::array()},
        {"get_all_kline_trading_periods", Value::array()},
        {"get_main_contract", contract},
        {"get_sec_main_contract", contract},
        {"get_trading_contract_list", Value::parse(R"([["stockcode", null], ["date", "None"]])")},
        {"get_cb_info", Value::parse(R"([["stockcode", null]])")},
        {"bnd_get_conversion_price", bond},
        {"bnd_get_call_info", bond},
        {"bnd_get_put_info", bond},
        {"bnd_get_amount_change", bond},
        {"get_option_detail_data", Value::parse(R"([["optioncode", null]])")},
        {"get_option_undl_data", Value::parse(R"([["undl_code_ref", null]])")},
        {"get_option_list",
         Value::parse(
             R"([["undl_code", null], ["dedate", null], ["opttype", "''"], ["isavailavle", "False"]])")},
        {"get_his_option_list", Value::parse(R"([["undl_code", null], ["dedate", null]])")},
        {"get_his_option_list_batch",
         Value::parse(R"([["undl_code", null], ["start_time", "''"], ["end_time", "''"]])")},
        {"get_ipo_info", Value::parse(R"([["start_time", "''"], ["end_time", "''"]])")},
        {"get_his_st_data", Value::parse(R"([["stock_code", null]])")},
        // tabular tables
        {"download_metatable_data", Value::array()},
        {"get_metatable_list", Value::array()},
        {"get_metatable_config", Value::parse(R"([["table", null]])")},
        {"get_metatable_info", Value::parse(R"([["table", null]])")},
        {"get_metatable_fields", Value::parse(R"([["table", null]])")},
        {"get_tabular_data", with("")},
        {"get_tabular_bson",
         Value::parse(
             R"([["codes", null], ["fields", null], ["period", null], ["start_time", null], ["end_time", null], ["count", "-1"], ["kwargs", null]])")},
        // formulas
        {"subscribe_formula", with_formula(R"(, ["callback", "None"])")},
        {"call_formula", with_formula("")},
        {"get_formula_result",
         Value::parse(
             R"([["request_id", null], ["start_time", "''"], ["end_time", "''"], ["count", "-1"], ["timeout_second", "-1"]])")},
        {"bind_formula", Value::parse(R"([["request_id", null], ["callback", "None"]])")},
        {"unsubscribe_formula", Value::parse(R"([["request_id", null]])")},
        {"create_formula",
         Value::parse(R"([["formula_name", null], ["formula_content", null], ["formula_params", "{}"]])")},
        {"import_formula", Value::parse(R"([["formula_name", null], ["file_path", null]])")},
        {"del_formula", Value::parse(R"([["formula_name", null]])")},
        {"get_formulas", Value::array()},
        {"generate_index_data",
         Value::parse(
             R"([["formula_name", null], ["formula_param", "{}"], ["stock_list", "[]"], ["period", "'1d'"], ["dividend_type", "'none'"], ["start_time", "''"], ["end_time", "''"], ["fill_mode", "'fixed'"], ["fill_value", "nan"], ["result_path", "None"]])")},
        {"gen_factor_index",
         Value::parse(
             R"([["data_name", null], ["formula_name", null], ["vars", null], ["sector_list", null], ["start_time", "''"], ["end_time", "''"], ["period", "'1d'"], ["dividend_type", "'none'"]])")},
        {"reset_market_trading_day_list", Value::parse(R"([["market", null], ["datas", null]])")},
        {"reset_market_stock_list", Value::parse(R"([["market", null], ["datas", null]])")},
        {"push_custom_data", Value::parse(R"([["meta", null], ["datas", null], ["coverall", "False"]])")},
        {"get_tabular_formula",
         Value::parse(
             R"([["codes", null], ["fields", null], ["period", null], ["start_time", null], ["end_time", null], ["count", "-1"], ["dividend_type", "'none'"], ["kwargs", null]])")},
        // quote servers, views, extend data, tools
        {"QuoteServer", Value::parse(R"([["info", null]])")},
        {"get_quote_server_config", Value::array()},
        {"get_quote_server_status", Value::array()},
        {"show_quote_server_status", Value::array()},
        {"watch_quote_server_status", Value::parse(R"([["callback", null]])")},
        {"fetch_quote_server_from_config", Value::parse(R"([["root_path", null], ["key_list", null]])")},
        {"create_view",
         Value::parse(R"([["viewID", null], ["view_type", null], ["title", null], ["group_id", null]])")},
        {"close_view", Value::parse(R"([["viewID", null]])")},
        {"push_view_data", Value::parse(R"([["viewID", null], ["datas", null]])")},
        {"switch_graph_view",
         Value::parse(
             R"([["stock_code", "None"], ["period", "None"], ["dividendtype", "None"], ["graphtype", "None"]])")},
        {"add_schedule", schedule},
        {"modify_schedule_task", schedule},
        {"add_schedule_download_task",
         Value::parse(
             R"([["schedule_name", null], ["stock_code", "[]"], ["period", "''"], ["recentday", "0"], ["start_time", "''"], ["end_time", "''"], ["incrementally", "False"]])")},
        {"remove_schedule", Value::parse(R"([["schedule_name", null]])")},
        {"remove_schedule_download_task", Value::parse(R"([["schedule_name", null], ["task_id", null]])")},
        {"query_schedule_task", Value::array()},
        {"push_zoview_data", Value::parse(R"([["data_type", null], ["time", null], ["datas", null]])")},
        {"UIPanel",
         Value::parse(
             R"([["code", null], ["period", "'1d'"], ["figures", "[]"], ["startX", "-1"], ["startY", "-1"], ["width", "-1"], ["height", "-1"]])")},
        {"apply_ui_panel_control", Value::parse(R"([["info", null]])")},
        {"FileLock", Value::parse(R"([["path", null], ["auto_lock", "False"]])")},
        {"Extender", Value::parse(R"([["base_dir", null]])")},
        {"show_extend_data", Value::parse(R"([["file", null], ["times", null]])")},
        {"init_qt_plugin_path", Value::array()},
    };
    // A name the script did not report falls back to a default Value instead of ending the test,
    // and since EXPECT_EQ carries on after a mismatch, one run names every function that differs.
    for (const auto& [name, params] : table) EXPECT_EQ(out.value(name, Value()), params) << name;
    // The loop above only looks up names from the table, so a function that exists in zodata but
    // not here would go unnoticed. Equal sizes close that gap: with every table name found, no
    // room is left for another.
    EXPECT_EQ(out.size(), table.size());
}

}  // namespace
}  // namespace brovik::plexotools
