/*
 * Converts between text and time tags by handing both directions to market_time; the two short
 * forms at the end only forward to timetag_to_datetime.
 */
#include "brovik/zodata_core/timetag.hpp"

#include "common/market_time.hpp"

namespace brovik::zodata {

double datetime_to_timetag(const std::string& datetime, const std::string& format) {
    // The default format needs fourteen digits, so a bare date such as 20240102 would not match it
    // without this switch.
    return static_cast<double>(
        norvane::market_time::parse(datetime, datetime.size() == 8 ? "%Y%m%d" : format));
}

std::optional<std::string> timetag_to_datetime(double timetag, const std::string& format) {
    return norvane::market_time::format(timetag, format.c_str());
}

std::optional<std::string> t2d(double timetag, const std::string& format) {
    return timetag_to_datetime(timetag, format);
}

std::optional<std::string> timetagToDateTime(double timetag, const std::string& format) {
    return timetag_to_datetime(timetag, format);
}

}  // namespace brovik::zodata
