// The terminal's extend data: one value and one rank per instrument and date, in the folder
// EP/<name>_Xdat (config, data, filelock), read under the folder's lock so a terminal writing the files
// is never read half way.
#pragma once
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace brovik::zoextend {

using norvane::Value;

// A lock file held through an open-file-description lock: it excludes other processes and every
// other FileLock of this process (also on the same path), and goes with the descriptor, so it is
// released on every path out, a crash of the holder included. The file is never deleted while
// anyone holds it.
class FileLock {
  public:
    explicit FileLock(std::filesystem::path path, bool auto_lock = false);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::filesystem::path& path() const { return _path; }
    bool held() const { return _fd >= 0; }

    // True when the file exists and someone (another process, another FileLock, or this one) holds it.
    bool is_lock() const;
    // Takes the lock without waiting: true when held from now on, false when another holds it or the
    // file cannot be opened. Throws std::logic_error when this object already holds it.
    bool lock();
    // Throws std::logic_error when this object does not hold the lock.
    bool unlock();
    // Deletes the file when nobody holds it: true when it is gone (or was never there).
    bool clean();
    // errno of the last lock() that returned false (EAGAIN: held by another).
    int last_error() const { return _errno; }

  private:
    std::filesystem::path _path;
    int _fd = -1;
    int _errno = 0;
};

// How long a read waits for a held folder lock.
struct WaitSettings {
    std::chrono::milliseconds interval{1000};  // between tries; "文件被占用" is printed before each wait
    std::chrono::milliseconds limit{60000};    // then the read fails with ExtendBusy
    // Injected for tests; the default sleeps for real.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The folder stayed locked by another holder for the whole wait.
class ExtendBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ExtendValue {
    double value = 0;  // rounded to three decimals
    std::int16_t rank = 0;
    friend bool operator==(const ExtendValue&, const ExtendValue&) = default;
};

using StockList = std::vector<std::string>;
struct ExtendData {
    std::shared_ptr<const StockList> stocks;  // "code.MARKET", in the files' order
    // Requested dates found in the date list, in the order asked (each once), with one pair per
    // instrument.
    std::vector<std::pair<std::int64_t, std::vector<ExtendValue>>> data;
};
inline constexpr const char* kNoSuchFile = "No such file";

// Either the data, or the text kNoSuchFile when the folder does not exist.
using ExtendResult = std::variant<ExtendData, std::string>;

class Extender {
  public:
    explicit Extender(std::filesystem::path base_dir, WaitSettings wait = {});
    ~Extender();
    Extender(const Extender&) = delete;
    Extender& operator=(const Extender&) = delete;

    // `file` is the name of the folder without "_Xdat" (one path component; anything else reads as a
    // missing folder). `times`: null or [] for all dates; a date text "YYYYMMDD" (market midnight), a
    // negative position from the end of the date list, seconds (below 2147483647) or milliseconds;
    // or a list of these. Throws std::runtime_error naming the file for a malformed config, a date
    // block beyond the end of data (other dates still read), a position outside the list, and
    // ExtendBusy.
    ExtendResult show_extend_data(const std::string& file, const Value& times = nullptr);

    const std::filesystem::path& folder() const { return _folder; }
    // Of the last read.
    std::shared_ptr<const StockList> stock_list() const;
    const std::vector<std::int64_t>& date_list() const;

  private:
    struct Config;
    struct Handles;
    std::shared_ptr<const Config> read_config(const std::filesystem::path& dir,
                                              const std::filesystem::path& path);

    std::filesystem::path _folder;
    WaitSettings _wait;
    std::shared_ptr<const Config> _config;  // of the last read, kept while the file is unchanged
    std::unique_ptr<Handles> _handles;      // the last folder's lock and data files, kept open
};

// An Extender on the folder "datadir" beside the market-data module's data folder (which connects to
// the data service first), then its show_extend_data.
ExtendResult show_extend_data(const std::string& file, const Value& times = nullptr);

// round(x, 3) of a single-precision value, exactly: the product with 1000 is exact in double (24 + 7
// significant bits); adding and taking away 2^52 rounds it half to even in the default rounding mode, as
// round() does on the exact value; the quotient is then the double nearest to the decimal result.
inline double round3(float x) {
    constexpr double kShift = 4503599627370496.0;  // 2^52: from here on every double is whole
    const double scaled = static_cast<double>(x) * 1000.0;
    const double mag = std::fabs(scaled);
    const double whole = mag < kShift ? (mag + kShift) - kShift : mag;  // NaN stays NaN
    return std::copysign(whole, scaled) / 1000.0;
}

}  // namespace brovik::zoextend
