#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "brovik/zodata_core/timetag.hpp"
#include "brovik/zodata_core/zodata.hpp"
#include "brovik/zoextend/zoextend.hpp"

namespace brovik::zoextend {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little,
              "extend files are read in the terminal's native order");

namespace {

constexpr std::int64_t kNoTag = std::numeric_limits<std::int64_t>::min();  // a date that matches nothing
constexpr std::uint64_t kBlockItem = 6;                                    // float value + int16 rank

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// One path component that names an entry inside the folder: never "", ".", ".." or anything with a
// separator or NUL.
bool plain_name(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::string date_text(std::int64_t tag) {
    auto t = zodata::timetag_to_datetime(static_cast<double>(tag), "%Y%m%d");
    return t ? *t : std::to_string(tag);
}

// Reads `len` bytes at `offset`; false on a short file.
bool pread_all(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t r = ::pread(fd, out, len, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        len -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// round3 of `count` native floats; the same loop built for the baseline processor and, where the
// processor has it, for AVX2 (twice the values per division, the division being most of the cost).
#if defined(__x86_64__)
__attribute__((target("avx2"))) void round_values_avx2(const std::uint8_t* in, double* out,
                                                       std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = round3(v);
    }
}
#endif

void round_values(const std::uint8_t* in, double* out, std::size_t count) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return round_values_avx2(in, out, count);
#endif
    for (std::size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = round3(v);
    }
}

// Pairs read from the array of rounded values and the array of ranks: the result vector is built in one
// pass, without first setting every element to zero.
struct PairIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = ExtendValue;
    using difference_type = std::ptrdiff_t;
    using pointer = const ExtendValue*;
    using reference = ExtendValue;
    const double* value;
    const std::uint8_t* rank;
    ExtendValue operator*() const {
        std::int16_t r;
        std::memcpy(&r, rank, 2);
        return ExtendValue{*value, r};
    }
    PairIterator& operator++() {
        ++value;
        rank += 2;
        return *this;
    }
    PairIterator operator++(int) {
        PairIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const PairIterator& other) const { return value == other.value; }
};

class Fd {
  public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

  private:
    int _fd;
};

}  // namespace

struct Extender::Config {
    fs::path dir;
    FileId id;
    std::shared_ptr<const StockList> stocks;
    std::vector<std::int64_t> dates;
    std::unordered_map<std::int64_t, std::size_t> first_index;
};

Extender::Extender(fs::path base_dir, WaitSettings wait)
    : _folder(std::move(base_dir) / "EP"), _wait(std::move(wait)) {}

std::shared_ptr<const StockList> Extender::stock_list() const {
    return _config ? _config->stocks : std::make_shared<const StockList>();
}

const std::vector<std::int64_t>& Extender::date_list() const {
    static const std::vector<std::int64_t> none;
    return _config ? _config->dates : none;
}

std::shared_ptr<const Extender::Config> Extender::read_config(const fs::path& dir) {
    const fs::path path = dir / "config";
    auto id = file_id(path);
    if (!id)
        throw std::runtime_error("extend data: cannot read " + path.string() + ": " + std::strerror(errno));
    if (_config && _config->dir == dir && _config->id == *id) return _config;

    auto bad = [&](const std::string& what) {
        return std::runtime_error("extend data: " + path.string() + ": " + what);
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw bad("cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    Value doc;
    try {
        doc = norvane::parse_json(text.str());
    } catch (const std::exception& e) {
        throw bad(std::string("not a JSON document: ") + e.what());
    }
    if (!doc.is_object()) throw bad("not a JSON object");
    const Value* stocklist = norvane::find_key(doc, "stocklist");
    const Value* datelist = norvane::find_key(doc, "tradedatelist");
    if (!stocklist || !stocklist->is_array()) throw bad("\"stocklist\" is not a list");
    if (!datelist || !datelist->is_array()) throw bad("\"tradedatelist\" is not a list");
    if (stocklist->size() % 2 != 0) throw bad("\"stocklist\" does not alternate market and codes");

    auto cfg = std::make_shared<Config>();
    cfg->dir = dir;
    cfg->id = *id;
    auto stocks = std::make_shared<StockList>();
    for (std::size_t i = 0; i < stocklist->size(); i += 2) {
        const Value& market = (*stocklist)[i];
        const Value& codes = (*stocklist)[i + 1];
        if (!market.is_string()) throw bad("a market of \"stocklist\" is not a text");
        if (!codes.is_array())
            throw bad("the codes of market " + market.get<std::string>() + " are not a list");
        for (const auto& code : codes) {
            if (!code.is_string())
                throw bad("a code of market " + market.get<std::string>() + " is not a text");
            stocks->push_back(code.get<std::string>() + "." + market.get<std::string>());
        }
    }
    cfg->stocks = std::move(stocks);
    cfg->dates.reserve(datelist->size());
    for (const auto& d : *datelist) {
        std::int64_t tag = kNoTag;
        if (d.is_number_integer()) {
            tag = d.get<std::int64_t>();
        } else if (d.is_number_float()) {
            double v = d.get<double>();
            if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18)
                tag = static_cast<std::int64_t>(v);
        } else {
            throw bad("a date of \"tradedatelist\" is not a time tag");
        }
        cfg->first_index.emplace(tag, cfg->dates.size());
        cfg->dates.push_back(tag);
    }
    cfg->first_index.erase(kNoTag);
    return cfg;
}

namespace {

// One requested time into a time tag, or none when it names no date (a position outside the list
// raises).
std::int64_t requested_tag(const Value& t, const std::vector<std::int64_t>& dates, const std::string& file) {
    if (t.is_string()) {
        const std::string s = t.get<std::string>();
        try {
            return static_cast<std::int64_t>(zodata::datetime_to_timetag(s));
        } catch (const std::exception&) {
            throw std::invalid_argument("extend data " + file + ": date text must be YYYYMMDD: " + s);
        }
    }
    std::int64_t n;
    if (t.is_number_integer()) {
        n = t.get<std::int64_t>();
    } else if (t.is_number_float() && std::isfinite(t.get<double>()) &&
               t.get<double>() == std::floor(t.get<double>()) && std::fabs(t.get<double>()) < 9.2e18) {
        n = static_cast<std::int64_t>(t.get<double>());
    } else {
        throw std::invalid_argument("extend data " + file + ": a date must be a text or an integer, not " +
                                    norvane::repr_text(t));
    }
    if (n < 0) {
        const auto size = static_cast<std::int64_t>(dates.size());
        if (n < -size)
            throw std::out_of_range("extend data " + file + ": date position " + std::to_string(n) +
                                    " outside the " + std::to_string(size) + " dates");
        return dates[static_cast<std::size_t>(size + n)];
    }
    return n < 2147483647 ? n * 1000 : n;
}

}  // namespace

ExtendResult Extender::show_extend_data(const std::string& file, const Value& times) {
    if (!plain_name(file + "_Xdat")) return std::string(kNoSuchFile);
    const fs::path dir = _folder / (file + "_Xdat");

    // A folder that is missing (or not a folder) shows as the lock file failing to open.
    FileLock lock(dir / "filelock");
    std::chrono::milliseconds waited{0};
    while (!lock.lock()) {
        const int err = lock.last_error();
        if (err == ENOENT || err == ENOTDIR) return std::string(kNoSuchFile);
        if (err != EAGAIN)
            throw std::runtime_error("extend data " + file + ": cannot open " + lock.path().string() + ": " +
                                     std::strerror(err));
        if (waited >= _wait.limit)
            throw ExtendBusy("extend data " + file + ": " + lock.path().string() +
                             " stayed locked by another holder for " + std::to_string(waited.count()) +
                             " ms");
        std::cout << "文件被占用" << std::endl;
        if (_wait.sleep)
            _wait.sleep(_wait.interval);
        else
            std::this_thread::sleep_for(_wait.interval);
        waited += _wait.interval;
    }
    // Released with `lock` on every way out.

    auto cfg = read_config(dir);
    _config = cfg;

    // Which blocks, in the order asked, each date once.
    std::vector<std::pair<std::int64_t, std::size_t>> wanted;
    auto want = [&](std::int64_t tag) {
        auto it = cfg->first_index.find(tag);
        if (it == cfg->first_index.end()) return;
        for (const auto& w : wanted)
            if (w.first == tag) return;
        wanted.emplace_back(tag, it->second);
    };
    if (times.is_null() || (times.is_array() && times.empty()) ||
        (times.is_string() && times.get_ref<const std::string&>().empty())) {
        std::unordered_set<std::int64_t> seen;
        for (std::size_t i = 0; i < cfg->dates.size(); ++i)
            if (cfg->dates[i] != kNoTag && seen.insert(cfg->dates[i]).second)
                wanted.emplace_back(cfg->dates[i], i);
    } else if (times.is_array()) {
        for (const auto& t : times) want(requested_tag(t, cfg->dates, file));
    } else {
        want(requested_tag(times, cfg->dates, file));
    }

    const fs::path data_path = dir / "data";
    Fd fd(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        throw std::runtime_error("extend data " + file + ": cannot read " + data_path.string() + ": " +
                                 std::strerror(errno));
    // The file's length is asked only for the message of a block that is not all there.
    auto short_file = [&](std::int64_t tag) {
        struct stat st {};
        const std::string size =
            ::fstat(fd.get(), &st) == 0 ? " (" + std::to_string(st.st_size) + " bytes)" : "";
        return std::runtime_error("extend data " + file + ": " + data_path.string() + size +
                                  " ends before the block of date " + date_text(tag));
    };

    const std::uint64_t n = cfg->stocks->size();
    const std::size_t count = static_cast<std::size_t>(n);
    ExtendData out;
    out.stocks = cfg->stocks;
    out.data.reserve(wanted.size());
    std::uint64_t block_len = 0;
    const bool sized = !__builtin_mul_overflow(n, kBlockItem, &block_len);
    // A block is at most twice the config that lists its instruments, which is already read whole.
    std::unique_ptr<std::uint8_t[]> block;
    std::unique_ptr<double[]> rounded;
    if (sized && !wanted.empty()) {
        block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(block_len));
        rounded = std::make_unique_for_overwrite<double[]>(count);
    }
    for (const auto& [tag, index] : wanted) {
        std::uint64_t offset = 0, end = 0;
        const bool fits = sized &&
                          !__builtin_mul_overflow(block_len, static_cast<std::uint64_t>(index), &offset) &&
                          !__builtin_add_overflow(offset, block_len, &end) &&
                          end <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (!fits || !pread_all(fd.get(), block.get(), static_cast<std::size_t>(block_len), offset))
            throw short_file(tag);
        // The rounding over plain arrays (which the compiler vectorises), then the pairs built in
        // place from the two arrays.
        round_values(block.get(), rounded.get(), count);
        const std::uint8_t* const rp = block.get() + 4 * n;
        out.data.emplace_back(tag, std::vector<ExtendValue>(PairIterator{rounded.get(), rp},
                                                            PairIterator{rounded.get() + count, nullptr}));
    }
    return out;
}

ExtendResult show_extend_data(const std::string& file, const Value& times) {
    fs::path data_dir = fs::path(zodata::get_data_dir()).lexically_normal();
    if (!data_dir.has_filename()) data_dir = data_dir.parent_path();  // a trailing separator
    Extender ext(data_dir.parent_path() / "datadir");
    return ext.show_extend_data(file, times);
}

}  // namespace brovik::zoextend
