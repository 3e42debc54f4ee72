# zodata's public names with their signatures and defaults, each calling the C++ core (_core).
def connect(ip="", port=None, remember_if_success=True): return _core.connect(ip, port, remember_if_success)
def reconnect(ip="", port=None, remember_if_success=True): return _core.reconnect(ip, port, remember_if_success)
def disconnect(): return _core.disconnect()
def hello(): return _core.hello()
def get_data_dir(): return _core.get_data_dir()
def get_field_list(metaid): return _core.get_field_list(metaid)
def datetime_to_timetag(datetime, format="%Y%m%d%H%M%S"): return _core.datetime_to_timetag(datetime, format)
def timetag_to_datetime(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def t2d(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def timetagToDateTime(timetag, format="%Y%m%d%H%M%S"): return _core.timetag_to_datetime(timetag, format)
def run(): return _core.run()
def get_market_data_ori(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                        dividend_type="none", fill_data=True, enable_read_from_server=True, data_dir=None):
    return _core.get_market_data_ori(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                     fill_data, enable_read_from_server, data_dir)
def get_market_data(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                    dividend_type="none", fill_data=True):
    return _core.get_market_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                 fill_data)
gmd = get_market_data
def get_market_data_ex_ori(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                           dividend_type="none", fill_data=True, enable_read_from_server=True, data_dir=None):
    return _core.get_market_data_ex_ori(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                        fill_data, enable_read_from_server, data_dir)
def get_market_data_ex(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                       dividend_type="none", fill_data=True):
    return _core.get_market_data_ex(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                    fill_data)
gmd2 = get_market_data_ex
def get_market_data3(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                     dividend_type="none", fill_data=True, enable_read_from_server=True):
    return _core.get_market_data3(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                  fill_data, enable_read_from_server)
gmd3 = get_market_data3
def get_local_data(field_list=[], stock_list=[], period="1d", start_time="", end_time="", count=-1,
                   dividend_type="none", fill_data=True, data_dir=None):
    return _core.get_local_data(field_list, stock_list, period, start_time, end_time, count, dividend_type,
                                fill_data, data_dir)
gld = get_local_data
def get_l2_quote(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("quote", field_list, stock_code, start_time, end_time, count)
def get_l2_order(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("order", field_list, stock_code, start_time, end_time, count)
def get_l2_transaction(field_list=[], stock_code="", start_time="", end_time="", count=-1):
    return _core.get_l2("transaction", field_list, stock_code, start_time, end_time, count)
def get_divid_factors(stock_code, start_time="", end_time=""):
    return _core.get_divid_factors(stock_code, start_time, end_time)
def getDividFactors(stock_code, date): return _core.getDividFactors(stock_code, date)
def get_full_tick(code_list): return _core.get_full_tick(code_list)
def get_period_list(): return _core.get_period_list()
def get_hk_broker_dict(): return _core.get_hk_broker_dict()
def get_broker_queue_data(stock_list=[], start_time="", end_time="", count=-1, show_broker_name=False):
    return _core.get_broker_queue_data(stock_list, start_time, end_time, count, show_broker_name)
def get_full_kline(field_list=[], stock_list=[], period="1m", start_time="", end_time="", count=1,
                   dividend_type="none", fill_data=True):
    return _core.get_full_kline(field_list, stock_list, period, start_time, end_time, count, dividend_type, fill_data)
def read_feather(file_path): return _core.read_feather(file_path)
def write_feather(dest_path, param, df): return _core.write_feather(dest_path, param, df)
def subscribe_quote(stock_code, period="1d", start_time="", end_time="", count=0, callback=None):
    return _core.subscribe_quote(stock_code, period, start_time, end_time, count, None, callback)
def subscribe_quote2(stock_code, period="1d", start_time="", end_time="", count=0, dividend_type=None,
                     callback=None):
    return _core.subscribe_quote(stock_code, period, start_time, end_time, count, dividend_type, callback)
def subscribe_l2thousand(stock_code, gear_num=None, callback=None):
    return _core.subscribe_l2thousand(stock_code, gear_num, callback)
def subscribe_l2thousand_queue(stock_code, callback=None, gear_num=None, price=None):
    return _core.subscribe_l2thousand_queue(stock_code, callback, gear_num, price)
def get_l2thousand_queue(stock_code, gear_num=None, price=None):
    return _core.get_l2thousand_queue(stock_code, gear_num, price)
def get_transactioncount(code_list): return _core.get_transactioncount(code_list)
def get_fullspeed_orderbook(code_list): return _core.get_fullspeed_orderbook(code_list)
def subscribe_whole_quote(code_list, callback=None): return _core.subscribe_whole_quote(code_list, callback)
def unsubscribe_quote(seq): return _core.unsubscribe_quote(seq)
def get_order_rank(code, order_time, order_type, order_price, order_volume, order_left_volume):
    return _core.get_order_rank(code, order_time, order_type, order_price, order_volume, order_left_volume)
def get_current_connect_sub_info(): return _core.get_current_connect_sub_info()
def get_all_sub_info(): return _core.get_all_sub_info()
def watch_brovik_status(callback): return _core.watch_brovik_status(callback)
def _callback_error(callback):
    import sys, traceback
    print("subscribe callback error:", callback)
    traceback.print_exc(file=sys.stdout)
def subscribe_callback_wrapper(callback):
    def subscribe_callback(data):
        try:
            if isinstance(data, (bytes, bytearray)):
                data = _core.decode_bson(bytes(data))
            return callback(data)
        except Exception:
            _callback_error(callback)
    return subscribe_callback
def subscribe_callback_wrapper_1820(callback):
    def subscribe_callback(data):
        try:
            if isinstance(data, (bytes, bytearray)):
                data = _core.decode_bson(bytes(data))
            return callback(_core.covert_hk_broke_data(data))
        except Exception:
            _callback_error(callback)
    return subscribe_callback
def subscribe_callback_wrapper_convert(callback, metaid):
    table = get_field_list(metaid)
    def subscribe_callback(data):
        try:
            if isinstance(data, (bytes, bytearray)):
                data = _core.decode_bson(bytes(data))
            if table and isinstance(data, dict):
                data = {code: [_core.convert_component_info(r, table) for r in records]
                        if isinstance(records, list) else records for code, records in data.items()}
            return callback(data)
        except Exception:
            _callback_error(callback)
    return subscribe_callback
def _download_result(result):
    # Per code, the start and end of what was downloaded as date-time values.
    import datetime as _dt
    if isinstance(result, dict):
        for info in result.values():
            if not isinstance(info, dict): continue
            for key in ("start_time", "end_time"):
                value = info.get(key)
                if isinstance(value, str):
                    try:
                        info[key] = _dt.datetime.strptime(value, "%Y-%m-%d %H:%M:%S")
                    except ValueError:
                        pass
    return result
def download_history_data(stock_code, period, start_time="", end_time="", incrementally=None):
    return _download_result(_core.download_history_data(stock_code, period, start_time, end_time, incrementally))
supply_history_data = download_history_data
def download_history_data2(stock_list, period, start_time="", end_time="", callback=None, incrementally=None):
    return _download_result(_core.download_history_data2(stock_list, period, start_time, end_time, callback,
                                                         incrementally))
def download_financial_data(stock_list, table_list=[], start_time="", end_time="", incrementally=None):
    return _core.download_financial_data(stock_list, table_list, start_time, end_time, incrementally)
def download_financial_data2(stock_list, table_list=[], start_time="", end_time="", callback=None):
    return _core.download_financial_data2(stock_list, table_list, start_time, end_time, callback)
def download_sector_data(): return _core.download_sector_data()
def download_holiday_data(incrementally=True): return _core.download_holiday_data(incrementally)
def download_index_weight(): return _core.download_index_weight()
def download_history_contracts(incrementally=True): return _core.download_history_contracts(incrementally)
def download_cb_data(): return _core.download_cb_data()
def download_etf_info(): return _core.download_etf_info()
def download_his_st_data(): return _core.download_his_st_data()
def download_tabular_data(stock_list, period, start_time="", end_time="", incrementally=None,
                          download_type="validationbypage", source=""):
    return _core.download_tabular_data(stock_list, period, start_time, end_time, incrementally, download_type,
                                       source)
def get_instrument_detail(stock_code, iscomplete=False): return _core.get_instrument_detail(stock_code, iscomplete)
def get_instrument_detail_list(stock_list, iscomplete=False):
    return _core.get_instrument_detail_list(stock_list, iscomplete)
def get_instrument_type(stock_code, variety_list=None): return _core.get_instrument_type(stock_code, variety_list)
get_stock_type = get_instrument_type
def is_stock_type(stock, tag): return _core.is_stock_type(stock, tag)
def get_stock_list_in_sector(sector_name, real_timetag=-1):
    return _core.get_stock_list_in_sector(sector_name, real_timetag)
gsl = get_stock_list_in_sector
def get_index_weight(index_code): return _core.get_index_weight(index_code)
def get_sector_list(): return _core.get_sector_list()
def get_sector_info(sector_name=""): return _core.get_sector_info(sector_name)
def create_sector_folder(parent_node, folder_name, overwrite=True):
    return _core.create_sector_folder(parent_node, folder_name, overwrite)
def create_sector(parent_node, sector_name, overwrite=True): return _core.create_sector(parent_node, sector_name, overwrite)
def add_sector(sector_name, stock_list): return _core.sector_members("add", sector_name, stock_list)
def remove_stock_from_sector(sector_name, stock_list): return _core.sector_members("remove", sector_name, stock_list)
def remove_sector(sector_name): return _core.remove_sector(sector_name)
def reset_sector(sector_name, stock_list): return _core.sector_members("reset", sector_name, stock_list)
def get_financial_data(stock_list, table_list=[], start_time="", end_time="", report_type="report_time"):
    return _core.get_financial_data(stock_list, table_list, start_time, end_time, report_type)
def get_financial_data_ori(stock_list, table_list=[], start_time="", end_time="", report_type="report_time"):
    return _core.get_financial_data_ori(stock_list, table_list, start_time, end_time, report_type)
def get_etf_info(): return _core.get_etf_info()
def get_markets(): return _core.get_markets()
def get_wp_market_list(): return _core.get_wp_market_list()
def get_authorized_market_list(): return _core.get_authorized_market_list()
import types as _types
class _ZodataModule(_types.ModuleType):
    # The kit's public state, read by the C++ side: setting it here changes what the kit does.
    enable_hello = property(lambda self: _core.get_enable_hello(), lambda self, v: _core.set_enable_hello(bool(v)))
    data_dir = property(lambda self: _core.get_data_dir_override(), lambda self, v: _core.set_data_dir_override(v))
    debug_mode = property(lambda self: _core.get_debug_mode(), lambda self, v: _core.set_debug_mode(int(v)))
# Scripts still see a plain module.
_ZodataModule.__name__ = _ZodataModule.__qualname__ = "module"
del _types
del _core_placeholder
