# plexotools.stgframe's Python half: StrategyLoader (one run's steps), BackTestResult, RealTimeResult.
import os
import shutil
import sys
import time
import uuid

import pandas
import plexotools.functions as _functions

_PERIODS = {0: "tick", 60000: "1m", 180000: "3m", 300000: "5m", 600000: "10m", 900000: "15m",
            1800000: "30m", 3600000: "1h", 86400000: "1d", 604800000: "1w", 2592000000: "1mon",
            7776000000: "1q", 15552000000: "1hy", 31536000000: "1y"}

_BACKTEST_SETTINGS = (("asset", 1000000.0), ("margin_ratio", 0.05), ("slippage_type", 2), ("slippage", 0.0),
                      ("max_vol_rate", 0.0), ("comsisson_type", 0), ("open_tax", 0.0), ("close_tax", 0.0),
                      ("min_commission", 0.0), ("open_commission", 0.0), ("close_commission", 0.0),
                      ("close_today_commission", 0.0), ("benchmark", "000300.SH"))


def _text(v):
    return "" if v is None else v if isinstance(v, str) else str(v)


def _read_time(C, which):
    # <which>_time_str / _num from <which>_time; a text that cannot be read means no bound (0).
    text = _text(getattr(C, which + "_time"))
    if not text:
        setattr(C, which + "_time_str", "")
        setattr(C, which + "_time_num", None)
        return
    digits = text.replace("-", "").replace(" ", "").replace(":", "")
    setattr(C, which + "_time_str", digits)
    try:
        num = int(_functions.datetime_to_timetag(digits))
    except Exception:
        if digits.isascii() and digits.isdigit() and len(digits) in (8, 12, 14):
            # A date of the right form that names no real day would silently widen the run to
            # the whole history.
            raise ValueError('%s_time "%s" names no real %s' % (which, text, "day" if len(digits) == 8
                                                                   else "day and time")) from None
        num = 0
    setattr(C, which + "_time_num", num)


def _no_bars_notice(C):
    # A run whose main code and period have no bar in its window says so: its handlebar never ran.
    start, end = _text(C.start_time), _text(C.end_time)
    if start and end:
        window = "from %s to %s" % (start, end)
    elif start:
        window = "from " + start
    elif end:
        window = "up to " + end
    else:
        window = "at all"
    sys.stdout.flush()
    sys.stderr.write("no bars of %s period %s %s: handlebar did not run\n"
                     % (_text(C.stock_code), _text(C.period) or '""', window))
    sys.stderr.flush()


def _report_time(C, which):
    if not _text(getattr(C, which + "_time")):
        return ""
    return _functions.timetag_to_datetime(getattr(C, which + "_time_num"), "%Y-%m-%d %H:%M:%S")


class StrategyLoader:
    def __init__(self):
        self.C = None
        self.main_quote_subid = 0
        self._following = False
        self._run = None
        self._handled = None

    def _state(self):
        if self._run is None:
            self._run = _Run()
        return self._run

    def init(self):
        C = self.C
        param = C._param
        C.guid = param.get("guid", str(uuid.uuid4()))
        C.request_id = _text(param.get("requestid", "")) + "_" + _text(C.guid)
        C.quote_mode = param.get("quote_mode", "history")
        C.trade_mode = param.get("trade_mode", "backtest")
        C.do_back_test = 1 if C.trade_mode == "backtest" else 0
        C.title = param.get("title", "")
        if not C.title:
            C.title = os.path.basename(os.path.abspath(C.user_script)).replace(".py", "")
        C.stock_code = param.get("stock_code", "")
        C.period = param.get("period", "")
        C.start_time = param.get("start_time", "")
        C.end_time = param.get("end_time", "")
        C.start_time_str = ""
        C.end_time_str = ""
        if isinstance(C.period, int) and not isinstance(C.period, bool):
            C.period = _PERIODS.get(C.period, "")
        C.dividend_type = param.get("dividend_type", "none")
        backtest = param.get("backtest", {})
        if isinstance(backtest, dict) and backtest:
            for name, default in _BACKTEST_SETTINGS:
                setattr(C, name, backtest.get(name, default))
        _set_client_guid(param.get("clientguid"))
        _read_time(C, "start")
        _read_time(C, "end")

        self.create_formula()
        C.init()

        code = _text(C.stock_code)
        if "." in code:
            left, _, right = code.rpartition(".")
            C.stockcode = left
            C.market = right.upper()
            if C.stockcode and C.market:
                C.stock_code = C.stockcode + "." + C.market
        if isinstance(C.period, str):
            C.period = C.period.lower()
        if not C.stockcode or not C.market:
            raise RuntimeError("股票代码为空")
        if not param.get("requestid"):
            self.create_view(C.title)

        _read_time(C, "start")
        _read_time(C, "end")
        backtest_part = {"start_time": _report_time(C, "start"), "end_time": _report_time(C, "end")}
        for name, _ in _BACKTEST_SETTINGS:
            backtest_part[name] = getattr(C, name)
        report = {
            "config": {"request_id": C.request_id, "quote_mode": C.quote_mode, "trade_mode": C.trade_mode},
            "quote": {"stock_code": C.stock_code, "stockcode": C.stockcode, "market": C.market,
                      "period": C.period, "start_time": C.start_time, "end_time": C.end_time,
                      "dividend_type": C.dividend_type},
            "trade": {},
            "backtest": backtest_part,
        }
        # Its reply is not read: sent without waiting, ahead of everything the run sends next.
        _post_initcomplete(C.request_id, report)
        C.register_callback(0)

    def start(self):
        C = self.C
        if C.quote_mode in ("history", "all"):
            self.load_main_history()
        C.after_init()
        self.run_bar()
        if C.quote_mode in ("history", "all") and self._handled == 0:
            _no_bars_notice(C)
        if C.quote_mode in ("realtime", "all"):
            self.load_main_realtime()
        if C.trade_mode == "backtest":
            _backtest_end_wait()
            C.on_backtest_finished()

    def load_main_history(self):
        C = self.C
        C.timelist = _main_bar_times(_text(C.stock_code), C.period, C.dividend_type)

    def load_main_realtime(self):
        C = self.C
        self._following = True
        self.main_quote_subid = _subscribe_main(self._state(), self, _text(C.stock_code), C.period)

    def on_main_quote(self, timetag):
        timelist = self.C.timelist
        if not timelist or timelist[-1] < timetag:
            timelist.append(timetag)
        self.run_bar()

    def run_bar(self):
        self._handled = _run_bar(self.C, self._state())

    def run(self):
        if self.C.quote_mode in ("realtime", "all"):
            _live_wait(self._state())

    def stop(self):
        self._following = False
        if self.main_quote_subid:
            _unsubscribe(self.main_quote_subid)
            self.main_quote_subid = 0
        self.C.stop()

    def _wait_for_stop(self):
        _wait_for_stop(self._state())

    def _leave(self):
        # Every way out of a run: no push runs this driver again, the main quote ends.
        self._following = False
        self._state().detach()
        subid, self.main_quote_subid = self.main_quote_subid, 0
        if subid:
            try:
                _unsubscribe(subid)
            except Exception:
                pass  # the connection is gone, and the subscription with it

    def shutdown(self):
        pass

    def create_formula(self, callback=None):
        C = self.C
        given = 1 if callback is not None else 0
        document = {"formulaname": "", "stockcode": C.stock_code, "period": C.period,
                    "starttime": C.start_time_str, "endtime": C.end_time_str, "count": 1,
                    "dividendtype": C.dividend_type, "create": True, "pyrunmode": 1, "title": C.title,
                    "historycallback": given, "realtimecallback": given}
        _subscribe_formula(C.request_id, document, callback)

    def call_formula(self, func, data):
        return _call_formula(self.C.request_id, func, data)

    def create_view(self, title):
        C = self.C
        _create_view(C.request_id, {"viewtype": 0, "title": title, "groupid": -1,
                                    "stockcode": _text(C.market) + _text(C.stockcode), "period": C.period,
                                    "dividendtype": C.dividend_type})


def _result_folder():
    # A private folder of its own for each fetch: the engine writes the tables into it.
    folder = _result_base() + "/" + "backtest_" + str(uuid.uuid4())
    os.mkdir(folder, 0o700)
    return folder


def _read_table(folder, name):
    return pandas.read_csv(os.path.join(folder, name + ".csv"), encoding="utf-8")


def _check_result_name(name):
    # The names become file names inside the result folder.
    if (not isinstance(name, str) or name in ("", ".", "..") or "/" in name or "\\" in name
            or "\0" in name):
        raise ValueError("group result name %r cannot name a file" % (name,))


class BackTestResult:
    def __init__(self, request_id):
        self.request_id = request_id

    def get_backtest_index(self):
        folder = _result_folder()
        try:
            _functions.get_backtest_index(self.request_id, folder)
            return _read_table(folder, "backtestindex")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def get_group_result(self, fields=[]):
        if isinstance(fields, (str, bytes)):
            raise TypeError("fields must be a list of result names")
        names = list(fields)
        for name in names:
            _check_result_name(name)
        folder = _result_folder()
        try:
            _functions.get_group_result(self.request_id, folder, names)
            return {name: _read_table(folder, name) for name in (names or ["order", "deal", "position"])}
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class RealTimeResult:
    def __init__(self, request_id):
        self.request_id = request_id
