// The strategy function library: pass-through calls to the market-data client, the shaping of
// market data for strategies, the strategy engine's commands and the trade-push receiver.
#include <Python.h>
#include <frameobject.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "brovik/calendar/calendar.hpp"
#include "brovik/formula/formula.hpp"
#include "brovik/formula_batch/formula_batch.hpp"
#include "brovik/plexotools/py.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/subscribe/download.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "common/bson.hpp"
#include "common/market_time.hpp"

namespace brovik::plexotools {
namespace {

using zodata::ClientPtr;
using namespace pybind11::literals;

ClientPtr client() {
    return without_gil([] { return zodata::get_client(); });
}

std::string id_text(py::handle id) {
    if (id.is_none()) return "";
    if (PyUnicode_Check(id.ptr())) return id.cast<std::string>();
    return py::str(id);
}

Value decode(const datacenter::Bson& b) { return b.empty() ? Value::object() : norvane::parse_bson(b); }

// One engine command under a request id; the reply decoded.
Value engine_call(const std::string& request_id, const std::string& name, const Value& doc) {
    auto c = client();
    auto bson = Value::to_bson(doc);
    auto reply = without_gil([&] { return c->callFormula(request_id, name, bson); });
    return decode(reply);
}

py::object result_or(const Value& reply, py::object fallback) {
    const Value* r = norvane::find_key(reply, "result");
    return r ? to_py(*r) : fallback;
}

// A plain object whose attributes are the keys of a record.
py::object detail_object(py::handle record) {
    py::object ns = loaded_module("types").attr("SimpleNamespace");
    if (record.is_none() || !PyDict_Check(record.ptr())) return ns();
    py::dict kwargs;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) kwargs[py::str(item.first)] = item.second;
    return ns(**kwargs);
}

// ---- time conversions ----

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

double datetime_to_timetag(const std::string& text, py::object format) {
    std::string fmt;
    if (!format.is_none()) {
        fmt = format.cast<std::string>();
    } else if (all_digits(text) && text.size() == 8) {
        fmt = "%Y%m%d";
    } else if (all_digits(text) && text.size() == 12) {
        fmt = "%Y%m%d%H%M";
    } else if (all_digits(text) && text.size() == 14) {
        fmt = "%Y%m%d%H%M%S";
    } else {
        throw py::value_error("time data '" + text + "' is not a date of 8, 12 or 14 digits");
    }
    try {
        return static_cast<double>(norvane::market_time::parse(text, fmt));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

py::object timetag_to_datetime(double timetag, py::object format) {
    std::string fmt;
    if (!format.is_none()) {
        fmt = format.cast<std::string>();
    } else {
        double m = std::fmod(timetag, 86400000.0);
        if (m < 0) m += 86400000.0;
        fmt = m == 57600000.0 ? "%Y%m%d" : "%Y%m%d%H%M%S";
    }
    if (!std::isfinite(timetag)) throw py::value_error("time tag is not a finite number");
    auto text = norvane::market_time::format(timetag, fmt.c_str());
    if (!text) throw py::value_error("time tag out of range");
    return py::str(*text);
}

// What scripts call: a value that cannot be converted (None, a text, a number beyond any date) gives
// None instead of an error.
py::object timetag_to_datetime_of(py::object timetag, py::object format) {
    const auto tag = timetag_of(timetag);
    if (!tag || !std::isfinite(*tag)) return py::none();
    try {
        return timetag_to_datetime(*tag, std::move(format));
    } catch (const py::value_error&) {
        return py::none();
    }
}

// ---- the running context ----

py::object fetch_context() {
    py::object frame = loaded_module("sys").attr("_getframe")(0);
    while (!frame.is_none()) {
        py::dict locals = frame.attr("f_locals");
        for (auto item : locals) {
            if (py::str(item.second.get_type().attr("__name__")).equal(py::str("ContextInfo")))
                return py::reinterpret_borrow<py::object>(item.second);
        }
        frame = frame.attr("f_back");
    }
    return py::none();
}

// ---- market data ----

std::vector<std::string> code_list(py::handle codes) {
    if (codes.is_none()) return {};
    if (PyUnicode_Check(codes.ptr())) return {codes.cast<std::string>()};
    return codes.cast<std::vector<std::string>>();
}

std::string text_arg(py::handle v) {
    if (v.is_none()) return "";
    return PyUnicode_Check(v.ptr()) ? v.cast<std::string>() : std::string(py::str(v));
}

// A "v2" record array as a numpy structured array (a copy of the library's block).
py::object records_array(const zodata::Array& a) {
    py::module_ np = loaded_module("numpy");
    py::list fields;
    if (a.dtype.is_array())
        for (const auto& f : a.dtype)
            fields.append(py::make_tuple(f[0].get<std::string>(), f[1].get<std::string>()));
    py::object dtype =
        a.dtype.is_array() ? np.attr("dtype")(fields) : np.attr("dtype")(a.dtype.get<std::string>());
    py::bytes raw(reinterpret_cast<const char*>(a.data()), a.size() * a.item_size);
    return np.attr("frombuffer")(raw, "dtype"_a = dtype).attr("copy")();
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" of a time tag in market time.
std::string quoter_label(double time_ms) {
    double secs = std::floor(time_ms / 1000.0);
    long long micros = std::llround((time_ms - secs * 1000.0) * 1000.0);
    if (micros >= 1000000) {
        ++secs;
        micros -= 1000000;
    }
    std::string out = norvane::market_time::format(secs * 1000.0, "%Y-%m-%d %H:%M:%S").value_or("");
    if (micros) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", micros);
        out += frac;
    }
    return out;
}

py::object get_market_data(py::object fields_arg, py::object stock_code, py::object start_arg,
                           py::object end_arg, bool skip_paused, py::object period_arg,
                           std::string dividend_type, long long count) {
    std::vector<std::string> fields = code_list(fields_arg);
    const std::vector<std::string> codes = code_list(stock_code);
    std::string start = text_arg(start_arg), end = text_arg(end_arg);
    Value period = from_py(period_arg);
    const bool tick = period.is_string() && period.get<std::string>() == "tick";
    const bool was_last = count == -2;
    const long long send_count = was_last ? 1 : count;

    py::module_ pd = loaded_module("pandas");
    // code -> label -> field -> value, in arrival order
    py::dict nested;
    if (tick) {
        bool quoter = std::find(fields.begin(), fields.end(), "quoter") != fields.end();
        auto md = without_gil([&] {
            return zodata::get_market_data(quoter ? std::vector<std::string>{} : fields, codes, period, start,
                                           end, send_count, dividend_type, skip_paused);
        });
        py::dict raw;
        for (const auto& [code, arr] : md.raw.arrays) raw[py::str(code)] = records_array(*arr);
        if (!quoter) return raw;
        for (auto item : raw) {
            py::dict by_label;
            py::object arr = py::reinterpret_borrow<py::object>(item.second);
            py::list names = arr.attr("dtype").attr("names");
            for (auto rec : arr) {
                py::dict q;
                py::list vals = rec.attr("tolist")();
                for (std::size_t i = 0; i < names.size(); ++i) q[names[i]] = vals[i];
                double t = q.contains("time") ? q["time"].cast<double>() : 0.0;
                q["stime"] = timetag_to_datetime(t, py::str("%Y%m%d%H%M%S"));
                py::dict entry;
                entry["quoter"] = q;
                by_label[py::str(quoter_label(t))] = entry;
            }
            nested[item.first] = by_label;
        }
        fields = {"quoter"};
        if (was_last) count = -2;
    } else {
        auto md = without_gil([&] {
            return zodata::get_market_data(fields, codes, period, start, end, send_count, dividend_type,
                                           skip_paused);
        });
        if (was_last) {
            end.clear();
            count = -1;
        }
        // tables: field -> (rows codes, columns time labels)
        for (const auto& [field, table] : md.tables) {
            const auto& ix = table.index();
            for (std::size_t r = 0; r < table.num_rows(); ++r) {
                py::str code(ix.kind() == norvane::columnar::Index::Kind::Labels ? ix.label_list()[r]
                                                                                 : std::to_string(r));
                if (!nested.contains(code)) nested[code] = py::dict();
                py::dict by_label = nested[code];
                for (const auto& e : table.entries()) {
                    py::str label(e.name);
                    if (!by_label.contains(label)) by_label[label] = py::dict();
                    py::dict cell = by_label[label];
                    cell[py::str(field)] = to_py(e.column.value(r));
                }
            }
        }
    }

    py::list field_names;
    for (const auto& f : fields) field_names.append(py::str(f));
    // first entry of each code, in the result's order
    auto values_of = [&](py::dict by_field) {
        py::list vals;
        for (const auto& f : fields)
            vals.append(by_field.contains(f.c_str()) ? by_field[f.c_str()] : py::object(py::none()));
        return vals;
    };
    py::object first_entry = py::none();
    for (auto c : nested) {
        for (auto l : py::reinterpret_borrow<py::dict>(c.second)) {
            first_entry = values_of(py::reinterpret_borrow<py::dict>(l.second));
            break;
        }
        if (!first_entry.is_none()) break;
    }
    const bool no_times = start.empty() && end.empty();
    const bool all_count = count == -1 || count == -2;
    const bool one_code = codes.size() <= 1;
    if (fields.size() == 1 && one_code && (no_times || start == end) && all_count)
        return first_entry.is_none() ? py::object(py::int_(-1)) : py::list(first_entry)[0];
    if (one_code && no_times && all_count && !first_entry.is_none())
        return pd.attr("Series")(first_entry, "index"_a = field_names);
    if (!one_code && no_times && all_count) {
        py::list rows;
        py::list labels;
        for (const auto& code : codes) {
            py::object row = py::none();
            if (nested.contains(code.c_str()))
                for (auto l : py::dict(nested[code.c_str()])) {
                    row = values_of(py::reinterpret_borrow<py::dict>(l.second));
                    break;
                }
            if (row.is_none()) {
                // Not a number in every column: one per field keeps the frame's shape.
                py::list nan_row;
                for (std::size_t i = 0; i < fields.size(); ++i) nan_row.append(py::float_(NAN));
                row = nan_row;
            }
            rows.append(row);
            labels.append(py::str(code));
        }
        return rows_frame(rows, labels, field_names);
    }
    if (one_code && (!no_times || count >= 0)) {
        py::list rows, labels;
        for (auto c : nested)
            for (auto l : py::reinterpret_borrow<py::dict>(c.second)) {
                rows.append(values_of(py::reinterpret_borrow<py::dict>(l.second)));
                labels.append(l.first);
            }
        return rows_frame(rows, labels, field_names);
    }
    if (!one_code && (!no_times || count >= 0)) return nested;
    return py::none();
}

py::object get_market_data_ex(py::object fields, py::object stock_code, py::object period,
                              py::object start_time, py::object end_time, long long count,
                              std::string dividend_type, bool fill_data, bool /*subscribe: not passed on*/) {
    auto f = code_list(fields);
    auto codes = code_list(stock_code);
    Value p = from_py(period);
    std::string start = text_arg(start_time), end = text_arg(end_time);
    auto frames = without_gil(
        [&] { return zodata::get_market_data_ex(f, codes, p, start, end, count, dividend_type, fill_data); });
    py::dict out = frames_to_py(frames);
    for (auto item : out) item.second.attr("index").attr("name") = "stime";
    return out;
}

py::object get_divid_factors(const std::string& stock_code, py::object date) {
    std::string start = "19700101", end = "20380119";
    if (!date.is_none() && !text_arg(date).empty()) start = end = text_arg(date);
    auto c = client();
    Value reply = without_gil([&] { return c->get_divid_factors(stock_code, start, end); });
    py::dict out;
    auto add = [&](const Value& rec) {
        if (!rec.is_object() || rec.empty()) return;
        py::list rest;
        bool first = true;
        for (auto it = rec.begin(); it != rec.end(); ++it) {
            if (first) {
                first = false;
                continue;
            }
            rest.append(to_py(it.value()));
        }
        out[to_py(rec.value("time", Value()))] = rest;
    };
    if (reply.is_object())
        for (auto& [k, rec] : reply.items()) add(rec);
    else if (reply.is_array())
        for (const auto& rec : reply) add(rec);
    return out;
}

py::object get_raw_financial_data(py::object field_list, py::object stock_list, std::string start_date,
                                  std::string end_date, std::string report_type) {
    auto fields = code_list(field_list);
    auto codes = code_list(stock_list);
    auto c = client();
    Value reply =
        without_gil([&] { return c->get_financial_data(codes, fields, start_date, end_date, report_type); });
    // The row's time is the column the report type names.
    const std::string time_column = report_type == "announce_time" ? "m_anntime"
                                    : report_type == "report_time" ? "m_timetag"
                                                                   : report_type;
    py::dict out;
    for (const auto& code : codes) {
        py::dict per_code;
        const Value* by_table = norvane::find_key(reply, code);
        for (const auto& f : fields) {
            auto dot = f.find('.');
            if (dot == std::string::npos || !by_table) continue;  // a field names table.column
            const Value* rows = norvane::find_key(*by_table, f.substr(0, dot));
            if (!rows || !rows->is_array() || rows->empty()) continue;
            const std::string column = f.substr(dot + 1);
            py::dict series;
            for (const auto& row : *rows) {
                const Value* rt = norvane::find_key(row, time_column);
                if (!rt || rt->is_null()) continue;
                const Value* col = norvane::find_key(row, column);
                if (!col) continue;  // a kept row without the column adds nothing
                const long long tag = brovik::zodata::detail::integral(*rt).value_or(0);
                std::string day =
                    timetag_to_datetime(static_cast<double>(tag), py::str("%Y%m%d")).cast<std::string>();
                if ((!start_date.empty() && start_date > day) || (!end_date.empty() && end_date < day))
                    continue;
                series[py::int_(tag)] = to_py(*col);
            }
            per_code[py::str(f)] = series;
        }
        out[py::str(code)] = per_code;
    }
    return out;
}

py::object get_trading_dates(std::string stock_code, py::object start_date, py::object end_date,
                             long long count, std::string period) {
    py::list out;
    if (period != "1d") return out;
    // The market follows the last "." of a code; a bare market code passes unchanged.
    auto dot = stock_code.rfind('.');
    std::string market = dot == std::string::npos ? stock_code : stock_code.substr(dot + 1);
    zodata::TimeArg start = text_arg(start_date), end = text_arg(end_date);
    Value dates = without_gil([&] { return zodata::get_trading_dates(market, start, end, -1); });
    if (!dates.is_array()) return out;
    if (count == -1) return to_py(dates);
    if (count > 0) {
        std::size_t from = dates.size() > static_cast<std::size_t>(count) ? dates.size() - count : 0;
        for (std::size_t i = from; i < dates.size(); ++i) out.append(to_py(dates[i]));
    }
    return out;
}

// ---- pass-through calls ----

void add_pass_through(py::module_& m) {
    m.def(
        "subscribe_quote",
        [](std::string code, py::object period, py::object /*dividend_type*/, std::int64_t count,
           py::object /*result_type*/, py::object callback) {
            Value p = from_py(period);
            auto cb = py_callback(std::move(callback));
            return without_gil(
                [&] { return zodata::subscribe_quote(code, p, "", "", count, std::move(cb)); });
        },
        "stock_code"_a, "period"_a, "dividend_type"_a, "count"_a = 0, "result_type"_a = "",
        "callback"_a = py::none());
    m.def(
        "subscribe_whole_quote",
        [](py::object codes, py::object callback) {
            auto list = code_list(codes);
            auto cb = py_callback(std::move(callback));
            return without_gil([&] { return zodata::subscribe_whole_quote(list, std::move(cb)); });
        },
        "code_list"_a, "callback"_a = py::none());
    m.def(
        "unsubscribe_quote",
        [](std::int64_t id) { return to_py(without_gil([&] { return zodata::unsubscribe_quote(id); })); },
        "subscribe_id"_a);
    m.def(
        "download_history_data",
        [](std::string code, py::object period, py::object start, py::object end) {
            Value p = from_py(period);
            zodata::TimeArg s = text_arg(start), e = text_arg(end);
            StopOnInterrupt interruptible;
            auto stop = download_stop_token();
            return to_py(without_gil(
                [&] { return zodata::download_history_data(code, p, s, e, std::nullopt, stop); }));
        },
        "stockcode"_a, "period"_a, "startTime"_a, "endTime"_a);
    m.def(
        "get_instrument_detail",
        [](std::string code, bool complete) {
            return to_py(without_gil([&] { return zodata::get_instrument_detail(code, complete); }));
        },
        "stock_code"_a, "iscomplete"_a = false);
    m.def(
        "get_stock_list_in_sector",
        [](std::string name) {
            return to_py(without_gil([&] { return zodata::get_stock_list_in_sector(name); }));
        },
        "sector_name"_a);
    m.def("download_sector_data",
          [] { return to_py(without_gil([] { return zodata::download_sector_data(); })); });
    m.def(
        "get_his_st_data",
        [](std::string code) { return to_py(without_gil([&] { return zodata::get_his_st_data(code); })); },
        "stock_code"_a);
    m.def(
        "get_option_detail_data",
        [](std::string code) {
            return to_py(without_gil([&] { return zodata::get_option_detail_data(code); }));
        },
        "stock_code"_a);
    m.def(
        "get_option_undl_data",
        [](std::string ref) { return to_py(without_gil([&] { return zodata::get_option_undl_data(ref); })); },
        "undl_code_ref"_a);
    m.def(
        "get_option_list",
        [](std::string undl, std::string dedate, std::string opttype, bool available) {
            return without_gil([&] { return zodata::get_option_list(undl, dedate, opttype, available); });
        },
        "undl_code"_a, "dedate"_a, "opttype"_a = "", "isavailavle"_a = false);
    m.def(
        "get_ipo_info",
        [](py::object start, py::object end) {
            std::string s = text_arg(start), e = text_arg(end);
            return to_py(without_gil([&] { return zodata::get_ipo_info(s, e); }));
        },
        "start_time"_a, "end_time"_a);
    m.def(
        "subscribe_formula",
        [](std::string name, std::string code, std::string period, py::object start, py::object end,
           std::int64_t count, py::object dividend, py::object extend, py::object callback) {
            Value s = from_py(start), e = from_py(end), x = from_py(extend);
            std::optional<std::string> d;
            if (!dividend.is_none()) d = text_arg(dividend);
            auto cb = py_callback(std::move(callback));
            return without_gil([&] {
                return zodata::subscribe_formula(name, code, period, s, e, count, d, x, std::move(cb));
            });
        },
        "formula_name"_a, "stock_code"_a, "period"_a, "start_time"_a, "end_time"_a, "count"_a = -1,
        "dividend_type"_a = "none", "extend_params"_a = py::dict(), "callback"_a = py::none());
    m.def(
        "call_formula_batch",
        [](py::object names, py::object codes, std::string period, py::object start, py::object end,
           std::int64_t count, std::string dividend, py::object extend) {
            auto n = code_list(names), c = code_list(codes);
            Value s = from_py(start), e = from_py(end);
            std::vector<Value> x;
            if (!extend.is_none())
                for (auto item : extend) x.push_back(from_py(item));
            return to_py(without_gil([&] {
                return brovik::plexotools::call_formula_batch(n, c, period, s, e, count, dividend, x);
            }));
        },
        "formula_names"_a, "stock_codes"_a, "period"_a, "start_time"_a = "", "end_time"_a = "",
        "count"_a = -1, "dividend_type"_a = "none", "extend_params"_a = py::list());
}

// ---- engine commands ----

void passorder_impl(py::object optype, py::object ordertype, py::object accountid, py::object ordercode,
                    py::object prtype, py::object modelprice, py::object volume, py::object strategy_name,
                    py::object quick_trade, py::object user_order_id, py::object barpos, py::object bartime,
                    py::object func, py::object algo_name, py::object requestid) {
    Value doc{{"optype", from_py(optype)},
              {"ordertype", from_py(ordertype)},
              {"accountid", from_py(accountid)},
              {"ordercode", from_py(ordercode)},
              {"prtype", from_py(prtype)},
              {"modelprice", from_py(modelprice)},
              {"volume", from_py(volume)},
              {"strategyname", from_py(strategy_name)},
              {"remark", from_py(user_order_id)},
              {"quicktrade", from_py(quick_trade)},
              {"func", from_py(func)},
              {"algoname", from_py(algo_name)},
              {"barpos", from_py(barpos)},
              {"bartime", from_py(bartime)}};
    engine_call(id_text(requestid), "passorder", doc);
}

py::object get_trade_detail_data(py::object accountid, py::object accounttype, py::object datatype,
                                 py::object strategyname) {
    py::object ctx = fetch_context();
    if (ctx.is_none()) throw std::runtime_error("contextinfo could not be found in the stack");
    Value doc{{"accountid", from_py(accountid)},
              {"accounttype", from_py(accounttype)},
              {"datatype", from_py(datatype)},
              {"strategyname", from_py(strategyname)}};
    Value reply = engine_call(id_text(ctx.attr("request_id")), "gettradedetail", doc);
    py::list out;
    const Value* result = norvane::find_key(reply, "result");
    if (result && result->is_array())
        for (const auto& rec : *result) out.append(detail_object(to_py(rec)));
    return out;
}

py::object register_external_resp_callback(py::object reqid, py::object callback) {
    PyRef holder(callback);
    datacenter::ExternalRespCallback receiver =
        [holder](const std::string& type, const datacenter::Bson& data, const std::string& error) {
            if (!Py_IsInitialized()) return true;
            try {
                Gil gil;
                try {
                    Value rec = decode(data);
                    holder.get()(type, to_py(rec), error);
                } catch (py::error_already_set&) {
                    // a hook's failure never reaches the library
                } catch (const std::exception&) {
                }
            } catch (...) {
            }
            return true;
        };
    auto c = client();
    std::string id = id_text(reqid);
    without_gil([&] { c->register_external_resp_callback(id, std::move(receiver)); });
    return py::none();
}

py::object bsm_call(const char* name, Value doc, py::object requestid) {
    return result_or(engine_call(id_text(requestid), name, doc), py::int_(0));
}

py::object backtest_path(py::object path) {
    std::filesystem::path p = std::filesystem::absolute(text_arg(path));
    std::filesystem::create_directories(p);
    return py::str(p.string());
}

}  // namespace

zodata::CallbackError callback_error(py::handle callable, const py::error_already_set& e) {
    std::string trace = script_error(e).trace();
    std::string text = "<callback>";
    try {
        text = py::repr(callable);
    } catch (py::error_already_set&) {
        // a repr that fails leaves the placeholder
    }
    try {
        loaded_module("sys").attr("stdout").attr("flush")();
    } catch (py::error_already_set&) {
    }
    return zodata::CallbackError(std::move(text), std::move(trace));
}

std::function<void(const Value&)> py_callback(py::object callback) {
    if (callback.is_none()) return {};
    PyRef holder(std::move(callback));
    return [holder](const Value& data) {
        if (!Py_IsInitialized()) return;
        Gil gil;
        py::object fn = holder.get();
        try {
            fn(to_py(data));
        } catch (py::error_already_set& e) {
            throw callback_error(fn, e);
        }
    };
}

const std::vector<std::string>& library_public_names() {
    static const std::vector<std::string> names{"datetime_to_timetag",
                                                "timetag_to_datetime",
                                                "fetch_ContextInfo",
                                                "subscribe_quote",
                                                "subscribe_whole_quote",
                                                "unsubscribe_quote",
                                                "get_market_data",
                                                "get_market_data_ex",
                                                "get_full_tick",
                                                "get_divid_factors",
                                                "download_history_data",
                                                "get_raw_financial_data",
                                                "get_instrument_detail",
                                                "get_trading_dates",
                                                "get_stock_list_in_sector",
                                                "download_sector_data",
                                                "download_sector_weight",
                                                "get_his_st_data",
                                                "passorder",
                                                "get_trade_detail_data",
                                                "register_external_resp_callback",
                                                "set_auto_trade_callback",
                                                "set_account",
                                                "get_account_callback_cache",
                                                "get_order_callback_cache",
                                                "get_deal_callback_cache",
                                                "get_position_callback_cache",
                                                "get_ordererror_callback_cache",
                                                "get_option_detail_data",
                                                "get_option_undl_data",
                                                "get_option_list",
                                                "get_opt_iv",
                                                "calc_bsm_price",
                                                "calc_bsm_iv",
                                                "get_ipo_info",
                                                "get_backtest_index",
                                                "get_group_result",
                                                "subscribe_formula",
                                                "call_formula_batch",
                                                "is_suspended_stock"};
    return names;
}

py::module_ make_functions_module() {
    py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("plexotools.functions"));
    m.def("datetime_to_timetag", &datetime_to_timetag, "timelabel"_a, "format"_a = py::none());
    m.def("timetag_to_datetime", &timetag_to_datetime_of, "timetag"_a, "format"_a = py::none());
    m.def("fetch_ContextInfo", &fetch_context);

    add_pass_through(m);
    m.attr("download_sector_weight") = m.attr("download_sector_data");

    m.def("get_market_data", &get_market_data, "fields"_a = py::list(), "stock_code"_a = py::list(),
          "start_time"_a = "", "end_time"_a = "", "skip_paused"_a = true, "period"_a = "1d",
          "dividend_type"_a = "none", "count"_a = -1);
    m.def("get_market_data_ex", &get_market_data_ex, "fields"_a = py::list(), "stock_code"_a = py::list(),
          "period"_a = "1d", "start_time"_a = "", "end_time"_a = "", "count"_a = -1,
          "dividend_type"_a = "none", "fill_data"_a = true, "subscribe"_a = true);
    m.def(
        "get_full_tick",
        [](py::object codes) {
            auto list = code_list(codes);
            return to_py(without_gil([&] { return zodata::get_full_tick(list); }));
        },
        "stock_code"_a);
    m.def("get_divid_factors", &get_divid_factors, "stock_code"_a, "date"_a = py::none());
    m.def("get_raw_financial_data", &get_raw_financial_data, "field_list"_a, "stock_list"_a,
          "start_date"_a = "", "end_date"_a = "", "report_type"_a = "announce_time");
    m.def("get_trading_dates", &get_trading_dates, "stock_code"_a, "start_date"_a = "", "end_date"_a = "",
          "count"_a = -1, "period"_a = "1d");

    m.def("_passorder_impl", &passorder_impl, "optype"_a, "ordertype"_a, "accountid"_a, "ordercode"_a,
          "prtype"_a, "modelprice"_a, "volume"_a, "strategyName"_a, "quickTrade"_a, "userOrderId"_a,
          "barpos"_a, "bartime"_a, "func"_a, "algoName"_a, "requestid"_a);
    m.def(
        "passorder",
        [](py::object a, py::object b, py::object c, py::object d, py::object e, py::object f, py::object g,
           py::object h, py::object i, py::object j,
           py::object C) { C.attr("passorder")(a, b, c, d, e, f, g, h, i, j); },
        "opType"_a, "orderType"_a, "accountid"_a, "orderCode"_a, "prType"_a, "modelprice"_a, "volume"_a,
        "strategyName"_a, "quickTrade"_a, "userOrderId"_a, "C"_a);
    m.def("get_trade_detail_data", &get_trade_detail_data, "accountid"_a, "accounttype"_a, "datatype"_a,
          "strategyname"_a = "");
    m.def("register_external_resp_callback", &register_external_resp_callback, "reqid"_a, "callback"_a);
    m.def(
        "set_auto_trade_callback",
        [](py::object C, py::object enable) { C.attr("set_auto_trade_callback")(enable); }, "C"_a,
        "enable"_a);
    m.def(
        "_set_auto_trade_callback_impl",
        [](py::object enable, py::object requestid) {
            engine_call(id_text(requestid), "setautotradecallback", Value{{"enable", from_py(enable)}});
        },
        "enable"_a, "requestid"_a);
    m.def(
        "set_account",
        [](py::object accountid, py::object requestid) {
            engine_call(id_text(requestid), "setaccount", Value{{"accountid", from_py(accountid)}});
        },
        "accountid"_a, "requestid"_a);
    m.def(
        "_get_callback_cache_impl",
        [](py::object type, py::object requestid) {
            return to_py(engine_call(id_text(requestid), "getcallbackcache", Value{{"type", from_py(type)}}));
        },
        "type"_a, "requestid"_a);
    for (const char* kind : {"account", "order", "deal", "position", "ordererror"}) {
        std::string k = kind;
        m.def(("get_" + k + "_callback_cache").c_str(),
              [k](py::object /*data*/, py::object C) -> py::object {
                  py::object reply = C.attr("get_callback_cache")(k);
                  if (k == "account") {
                      py::dict d = reply;
                      return d.contains("") ? py::object(d[""]) : py::object(py::none());
                  }
                  return reply;
              },
              "data"_a, "C"_a);
    }
    m.def(
        "get_opt_iv",
        [](py::object code, py::object requestid) {
            return result_or(engine_call(id_text(requestid), "getoptiv", Value{{"code", from_py(code)}}),
                             py::int_(0));
        },
        "opt_code"_a, "requestid"_a);
    m.def(
        "calc_bsm_price",
        [](py::object type, py::object strike, py::object target, py::object riskfree, py::object sigma,
           py::object days, py::object dividend, py::object requestid) {
            return bsm_call("calcbsmprice",
                            Value{{"optiontype", from_py(type)},
                                  {"strikeprice", from_py(strike)},
                                  {"targetprice", from_py(target)},
                                  {"riskfree", from_py(riskfree)},
                                  {"sigma", from_py(sigma)},
                                  {"days", from_py(days)},
                                  {"dividend", from_py(dividend)}},
                            requestid);
        },
        "optionType"_a, "strikePrice"_a, "targetPrice"_a, "riskFree"_a, "sigma"_a, "days"_a, "dividend"_a,
        "requestid"_a);
    m.def(
        "calc_bsm_iv",
        [](py::object type, py::object strike, py::object target, py::object option_price,
           py::object riskfree, py::object days, py::object dividend, py::object requestid) {
            return bsm_call("calcbsmiv",
                            Value{{"optiontype", from_py(type)},
                                  {"strikeprice", from_py(strike)},
                                  {"targetprice", from_py(target)},
                                  {"optionprice", from_py(option_price)},
                                  {"riskfree", from_py(riskfree)},
                                  {"days", from_py(days)},
                                  {"dividend", from_py(dividend)}},
                            requestid);
        },
        "optionType"_a, "strikePrice"_a, "targetPrice"_a, "optionPrice"_a, "riskFree"_a, "days"_a,
        "dividend"_a, "requestid"_a);
    m.def(
        "get_backtest_index",
        [](py::object requestid, py::object path) {
            py::object abs = backtest_path(path);
            return to_py(
                engine_call(id_text(requestid), "backtestresult", Value{{"savePath", from_py(abs)}}));
        },
        "requestid"_a, "path"_a);
    m.def(
        "get_group_result",
        [](py::object requestid, py::object path, py::object fields) {
            py::object abs = backtest_path(path);
            return to_py(engine_call(id_text(requestid), "groupresult",
                                     Value{{"savePath", from_py(abs)}, {"fields", from_py(fields)}}));
        },
        "requestid"_a, "path"_a, "fields"_a);
    m.def(
        "is_suspended_stock",
        [](py::object code, py::object period, py::object timetag) -> py::object {
            auto c = client();
            auto bson = Value::to_bson(Value{
                {"stockcode", from_py(code)}, {"period", from_py(period)}, {"timetag", from_py(timetag)}});
            Value reply = decode(without_gil([&] { return c->commonControl("issuspendedstock", bson); }));
            return result_or(reply, py::bool_(true));
        },
        "stock_code"_a, "period"_a, "timetag"_a);

    py::list all;
    for (const auto& n : library_public_names()) all.append(py::str(n));
    m.attr("__all__") = all;
    return m;
}

}  // namespace brovik::plexotools
