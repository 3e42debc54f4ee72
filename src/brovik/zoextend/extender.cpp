#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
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

// The pairs of `count` native floats and as many ranks, each value as round3, written to `out`; the
// same loop for the baseline processor and, where the processor has it, in AVX2 (four values per
// division, the division being most of the cost, and the pairs stored four at a time).
void block_pairs_scalar(const std::uint8_t* values, const std::uint8_t* ranks, ExtendValue* out,
                        std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < count; ++i) {
        float v;
        std::int16_t r;
        std::memcpy(&v, values + 4 * i, 4);
        std::memcpy(&r, ranks + 2 * i, 2);
        out[i] = ExtendValue{round3(v), r};
    }
}

#if defined(__x86_64__)
static_assert(sizeof(ExtendValue) == 16 && offsetof(ExtendValue, rank) == 8,
              "a pair is stored as two 8-byte halves");

__attribute__((target("avx2"))) void block_pairs_avx2(const std::uint8_t* values, const std::uint8_t* ranks,
                                                      ExtendValue* out, std::size_t count) {
    // round3 step by step: the sum with 2^52 and its difference stay two operations.
    const __m256d k1000 = _mm256_set1_pd(1000.0);
    const __m256d shift = _mm256_set1_pd(4503599627370496.0);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    auto* dst = reinterpret_cast<double*>(out);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 in = _mm_loadu_ps(reinterpret_cast<const float*>(values + 4 * i));
        const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(in), k1000);
        const __m256d sign = _mm256_and_pd(scaled, sign_bit);
        const __m256d mag = _mm256_andnot_pd(sign_bit, scaled);
        const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(mag, shift), shift);
        // From 2^52 on (and for NaN) the magnitude is already whole.
        const __m256d whole = _mm256_blendv_pd(mag, rounded, _mm256_cmp_pd(mag, shift, _CMP_LT_OQ));
        const __m256d value = _mm256_div_pd(_mm256_or_pd(whole, sign), k1000);
        // Each rank in the low bytes of the half after its value; the padding is zero.
        const __m256d rank = _mm256_castsi256_pd(
            _mm256_cvtepu16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ranks + 2 * i))));
        const __m256d lo = _mm256_unpacklo_pd(value, rank);  // v0 r0 | v2 r2
        const __m256d hi = _mm256_unpackhi_pd(value, rank);  // v1 r1 | v3 r3
        _mm256_storeu_pd(dst + 2 * i, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(dst + 2 * i + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    }
    block_pairs_scalar(values, ranks, out, i, count);
}
#endif

void block_pairs(const std::uint8_t* values, const std::uint8_t* ranks, ExtendValue* out, std::size_t count) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return block_pairs_avx2(values, ranks, out, count);
#endif
    block_pairs_scalar(values, ranks, out, 0, count);
}

// A descriptor kept open from one read to the next, with the identity of the file it was opened on.
// While it is open that inode cannot be freed, so no other file can come to carry the same identity:
// a stat of the path that gives it proves the path still names this very file.
struct KeptFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool names(const struct stat& st) const { return fd >= 0 && st.st_dev == dev && st.st_ino == ino; }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Keeps `opened` (closed when its identity cannot be read); false with errno set then.
    bool keep(int opened) {
        close();
        struct stat st {};
        if (::fstat(opened, &st) != 0) {
            const int err = errno;
            ::close(opened);
            errno = err;
            return false;
        }
        fd = opened, dev = st.st_dev, ino = st.st_ino;
        return true;
    }
};

bool set_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // the whole file, whatever its length now or later
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Takes the folder's lock as FileLock::lock() does (open-file-description write lock on the file at
// `path`, which is emptied once held), on the descriptor kept from the last read while it still names
// the file at the path. 0 when held, else the errno (EAGAIN: another holder).
int lock_folder(KeptFile& lock, const fs::path& path) {
    // A few tries cover a holder that deletes the file between our open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool kept = lock.fd >= 0;
        if (!kept) {
            // No O_TRUNC: the file is emptied only once we hold it.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd < 0 || !lock.keep(fd)) return errno;
        }
        if (!set_lock(lock.fd, F_WRLCK)) {
            const int err = errno == EACCES ? EAGAIN : errno;  // either means another holder
            lock.close();
            if (kept) continue;  // the kept file may no longer be the one at the path: ask that one
            return err;
        }
        struct stat at {};
        if (::stat(path.c_str(), &at) != 0 || !lock.names(at)) {
            lock.close();  // the lock on a file no longer at the path goes with it
            continue;
        }
        if (at.st_size != 0 && ::ftruncate(lock.fd, 0) != 0) {
            // Emptying is a courtesy; the lock is what counts.
        }
        return 0;
    }
    return EAGAIN;
}

}  // namespace

struct Extender::Config {
    fs::path dir;
    FileId id;
    std::shared_ptr<const StockList> stocks;
    std::vector<std::int64_t> dates;
    std::unordered_map<std::int64_t, std::size_t> first_index;
};

// The lock and data files of the folder read last. Both stay open between reads, so a read of an
// unchanged folder opens nothing: it locks the kept descriptor, checks by one stat each that the paths
// still name the kept files (the terminal replaces files by renaming), and unlocks again.
struct Extender::Handles {
    std::string file;  // the folder's name without "_Xdat"; its paths below
    fs::path dir, lock_path, config_path, data_path;
    KeptFile lock, data;
    ~Handles() {
        lock.close();
        data.close();
    }
};

Extender::Extender(fs::path base_dir, WaitSettings wait)
    : _folder(std::move(base_dir) / "EP"), _wait(std::move(wait)), _handles(std::make_unique<Handles>()) {}

Extender::~Extender() = default;

std::shared_ptr<const StockList> Extender::stock_list() const {
    return _config ? _config->stocks : std::make_shared<const StockList>();
}

const std::vector<std::int64_t>& Extender::date_list() const {
    static const std::vector<std::int64_t> none;
    return _config ? _config->dates : none;
}

std::shared_ptr<const Extender::Config> Extender::read_config(const fs::path& dir, const fs::path& path) {
    auto id = file_id(path);
    if (!id)
        throw std::runtime_error("extend data: cannot read " + path.string() + ": " + std::strerror(errno));
    if (_config && _config->dir.native() == dir.native() && _config->id == *id) return _config;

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

    Handles& h = *_handles;
    if (h.file != file || h.dir.empty()) {
        h.lock.close();
        h.data.close();
        h.file = file;
        h.dir = _folder / (file + "_Xdat");
        h.lock_path = h.dir / "filelock";
        h.config_path = h.dir / "config";
        h.data_path = h.dir / "data";
    }
    const fs::path& dir = h.dir;
    // A folder that is missing (or not a folder) shows as the lock file failing to open.
    const fs::path& lock_path = h.lock_path;
    std::chrono::milliseconds waited{0};
    while (const int err = lock_folder(h.lock, lock_path)) {
        if (err == ENOENT || err == ENOTDIR) return std::string(kNoSuchFile);
        if (err != EAGAIN)
            throw std::runtime_error("extend data " + file + ": cannot open " + lock_path.string() + ": " +
                                     std::strerror(err));
        if (waited >= _wait.limit)
            throw ExtendBusy("extend data " + file + ": " + lock_path.string() +
                             " stayed locked by another holder for " + std::to_string(waited.count()) +
                             " ms");
        std::cout << "文件被占用" << std::endl;
        if (_wait.sleep)
            _wait.sleep(_wait.interval);
        else
            std::this_thread::sleep_for(_wait.interval);
        waited += _wait.interval;
    }
    // Released on every way out; a descriptor that cannot be unlocked is closed, which releases it.
    struct Unlock {
        KeptFile& lock;
        ~Unlock() {
            if (!set_lock(lock.fd, F_UNLCK)) lock.close();
        }
    } unlock{h.lock};

    auto cfg = read_config(dir, h.config_path);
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

    const fs::path& data_path = h.data_path;
    struct stat at {};
    if (::stat(data_path.c_str(), &at) != 0 || !h.data.names(at)) {
        h.data.close();
        const int opened = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (opened < 0 || !h.data.keep(opened))
            throw std::runtime_error("extend data " + file + ": cannot read " + data_path.string() + ": " +
                                     std::strerror(errno));
    }
    const KeptFile& fd = h.data;
    // The file's length is asked only for the message of a block that is not all there.
    auto short_file = [&](std::int64_t tag) {
        struct stat st {};
        const std::string size =
            ::fstat(fd.fd, &st) == 0 ? " (" + std::to_string(st.st_size) + " bytes)" : "";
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
    if (sized && !wanted.empty())
        block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(block_len));
    ExtendValue chunk[256];
    for (const auto& [tag, index] : wanted) {
        std::uint64_t offset = 0, end = 0;
        const bool fits = sized &&
                          !__builtin_mul_overflow(block_len, static_cast<std::uint64_t>(index), &offset) &&
                          !__builtin_add_overflow(offset, block_len, &end) &&
                          end <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
        if (!fits || !pread_all(fd.fd, block.get(), static_cast<std::size_t>(block_len), offset))
            throw short_file(tag);
        // Made a chunk at a time in a buffer that stays in the first-level cache and appended from
        // there, so the result is written once and never first set to zero.
        std::vector<ExtendValue> pairs;
        pairs.reserve(count);
        for (std::size_t from = 0; from < count; from += std::size(chunk)) {
            const std::size_t len = std::min(std::size(chunk), count - from);
            block_pairs(block.get() + 4 * from, block.get() + 4 * count + 2 * from, chunk, len);
            pairs.insert(pairs.end(), chunk, chunk + len);
        }
        out.data.emplace_back(tag, std::move(pairs));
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
