#include "brovik/zodata_core/timetag.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "common/time_util.hpp"

namespace brovik::zodata {

double datetime_to_timetag(const std::string& datetime, const std::string& format) {
    const char* fmt = datetime.size() == 8 ? "%Y%m%d" : format.c_str();
    auto t = norvane::timeutil::parse_local(datetime, fmt);
    if (!t) throw std::invalid_argument("time data '" + datetime + "' does not match format '" + fmt + "'");
    return static_cast<double>(*t) * 1000.0;
}

std::optional<std::string> timetag_to_datetime(double timetag, const std::string& format) {
    if (!std::isfinite(timetag)) return std::nullopt;
    const double seconds = std::floor(timetag / 1000.0);
    // Years 1..9999 lie well inside +-4e11 s; checking first keeps the cast to time_t defined.
    if (seconds < -7.0e10 || seconds > 2.6e11) return std::nullopt;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    const long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;
    try {
        return norvane::timeutil::format(tm, format.c_str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> t2d(double timetag, const std::string& format) {
    return timetag_to_datetime(timetag, format);
}

std::optional<std::string> timetagToDateTime(double timetag, const std::string& format) {
    return timetag_to_datetime(timetag, format);
}

}  // namespace brovik::zodata
